// Direct access to a database file through the library, for checking and forging
// records as another program would write them. Shared by the database tests.
#pragma once

#include <db_185.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace testutil {

class RawDb {
  public:
    using Bytes = std::vector<unsigned char>;

    explicit RawDb(const std::string& path) {
        BTREEINFO info;
        std::memset(&info, 0, sizeof info);
        db_ = dbopen(path.c_str(), O_RDWR | O_CREAT, 0644, DB_BTREE, &info);
        EXPECT_NE(nullptr, db_);
    }
    ~RawDb() {
        if (db_) db_->close(db_);
    }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void put(Bytes key, Bytes value) {
        DBT k{key.data(), key.size()};
        DBT v{value.data(), value.size()};
        ASSERT_EQ(0, db_->put(db_, &k, &v, 0));
    }
    void remove(Bytes key) {
        DBT k{key.data(), key.size()};
        ASSERT_EQ(0, db_->del(db_, &k, 0));
    }
    // Every record, by key.
    std::map<Bytes, Bytes> all() {
        std::map<Bytes, Bytes> out;
        DBT k{}, v{};
        for (int rc = db_->seq(db_, &k, &v, R_FIRST); rc == 0; rc = db_->seq(db_, &k, &v, R_NEXT)) {
            auto* kp = static_cast<unsigned char*>(k.data);
            auto* vp = static_cast<unsigned char*>(v.data);
            out.emplace(Bytes(kp, kp + k.size), Bytes(vp, vp + v.size));
        }
        return out;
    }

    // The records of certificates: those under 4-byte keys (the program keeps its
    // index beside them under longer ones).
    std::map<Bytes, Bytes> records() {
        std::map<Bytes, Bytes> out = all();
        std::erase_if(out, [](const auto& entry) { return entry.first.size() != 4; });
        return out;
    }

  private:
    DB* db_ = nullptr;
};

}  // namespace testutil
