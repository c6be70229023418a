// The compact index kept inside the database file (ca/cert_index.h for its entries),
// and the stamp beside the file that says which state of the file it matched.
//
// Keys: a 14-byte prefix, then 'h' for the header or 'c' and the chunk's number. No
// key is 4 bytes long, so no reader of the records' layout mistakes them for records.
// The header lists every chunk with its number of entries and the checksum it ends
// with; a chunk that is missing, has another checksum or does not decode makes the
// whole index damaged, and it is made afresh from the records.
//
// The stamp ("<path>.index-stamp") holds the file's device, inode, size and times as
// they were after the last change that kept the index up to date. A change by anybody
// else (or a rollback, or another file put in its place) changes at least the time of
// the last status change, which nobody can set back, so the stamp no longer matches.
// It is written after the change is durable and never synced: a stamp lost in a crash
// only costs a rebuild.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "ca/cert_index.h"
#include "ca/database_format.h"
#include "ca/db_record.h"
#include "ca/db_state.h"
#include "store/file_ops.h"
#include "store/posix_io.h"

namespace {

constexpr unsigned char kPrefix[] = {0x7f, 'k', 'r', 'a', 'n', 'd', 'l',
                                     'e',  '-', 'i', 'n', 'd', 'e', 'x'};
constexpr unsigned char kHeaderMagic[4] = {'K', 'I', 'H', '1'};
constexpr unsigned char kStampMagic[4] = {'K', 'I', 'S', '1'};
constexpr size_t kStampSize = 4 + 7 * 8 + 8;

Bytes header_key() {
    Bytes key(std::begin(kPrefix), std::end(kPrefix));
    key.push_back('h');
    return key;
}

Bytes chunk_key(uint8_t id) {
    Bytes key(std::begin(kPrefix), std::end(kPrefix));
    key.push_back('c');
    key.push_back(id);
    return key;
}

void put_bytes(Bytes& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

uint64_t get_bytes(const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

struct ChunkInfo {
    uint32_t count = 0;
    uint64_t checksum = 0;
};

// The chunks by number; a number absent has no entries.
using Header = std::map<uint8_t, ChunkInfo>;

Bytes header_encode(const Header& header) {
    Bytes out(std::begin(kHeaderMagic), std::end(kHeaderMagic));
    put_bytes(out, header.size(), 2);
    for (const auto& [id, info] : header) {
        out.push_back(id);
        put_bytes(out, info.count, 4);
        put_bytes(out, info.checksum, 8);
    }
    put_bytes(out, cert_index_checksum(out.data(), out.size()), 8);
    return out;
}

std::optional<Header> header_decode(const Bytes& value) {
    if (value.size() < 4 + 2 + 8 || std::memcmp(value.data(), kHeaderMagic, 4) != 0)
        return std::nullopt;
    const size_t body = value.size() - 8;
    if (cert_index_checksum(value.data(), body) != get_bytes(value.data() + body, 8))
        return std::nullopt;
    const size_t chunks = get_bytes(value.data() + 4, 2);
    if (body != 6 + chunks * 13) return std::nullopt;
    Header header;
    for (size_t i = 0; i < chunks; ++i) {
        const unsigned char* p = value.data() + 6 + i * 13;
        if (!header.empty() && p[0] <= header.rbegin()->first) return std::nullopt;
        header[p[0]] = {static_cast<uint32_t>(get_bytes(p + 1, 4)), get_bytes(p + 5, 8)};
    }
    return header;
}

std::optional<Header> read_header(CertDatabase::State& s) {
    std::optional<Bytes> value = s.file->get(header_key());
    if (!value) return std::nullopt;
    return header_decode(*value);
}

// The chunk id as stored, when it is the one the header names.
std::optional<Bytes> read_chunk(CertDatabase::State& s, uint8_t id, const ChunkInfo& info) {
    std::optional<Bytes> value = s.file->get(chunk_key(id));
    if (!value || value->size() < 8 ||
        get_bytes(value->data() + value->size() - 8, 8) != info.checksum)
        return std::nullopt;
    return value;
}

Bytes stamp_bytes(const FileStamp& stamp) {
    Bytes out(std::begin(kStampMagic), std::end(kStampMagic));
    put_bytes(out, static_cast<uint64_t>(stamp.device), 8);
    put_bytes(out, static_cast<uint64_t>(stamp.inode), 8);
    put_bytes(out, static_cast<uint64_t>(stamp.size), 8);
    put_bytes(out, static_cast<uint64_t>(stamp.modified.tv_sec), 8);
    put_bytes(out, static_cast<uint64_t>(stamp.modified.tv_nsec), 8);
    put_bytes(out, static_cast<uint64_t>(stamp.changed.tv_sec), 8);
    put_bytes(out, static_cast<uint64_t>(stamp.changed.tv_nsec), 8);
    put_bytes(out, cert_index_checksum(out.data(), out.size()), 8);
    return out;
}

// Whether the stamp beside path says the file is as it is now. Only a stamp of the
// database's own owner counts: another user cannot vouch for its index.
bool stamp_matches(const std::string& path, const FileStamp& now) {
    struct stat db {};
    if (now.size < 0 || ::stat(path.c_str(), &db) != 0) return false;
    UniqueFd fd(fileops::files().open(db_index_stamp_path(path).c_str(),
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0),
                fileops::close_file);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != db.st_uid ||
        st.st_size != static_cast<off_t>(kStampSize))
        return false;
    unsigned char stored[kStampSize];
    return fileops::pread_all(fd.get(), stored, sizeof stored, 0) &&
           std::memcmp(stored, stamp_bytes(now).data(), kStampSize) == 0;
}

void write_stamp(const std::string& path, const FileStamp& stamp, mode_t mode) {
    UniqueFd fd(
        fileops::files().open(db_index_stamp_path(path).c_str(),
                              O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode),
        fileops::close_file);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return;
    const Bytes bytes = stamp_bytes(stamp);
    if (fileops::pwrite_all(fd.get(), bytes.data(), bytes.size(), 0))
        (void)fileops::files().ftruncate(fd.get(), static_cast<off_t>(bytes.size()));
}

// Walk order of serials, as the chunks keep their entries.
bool entry_before(const CertIndexEntry& a, int32_t serial) {
    return walk_order_less(a.serial, serial);
}

void apply(std::vector<CertIndexEntry>& entries, const IndexChange& change) {
    auto at = std::lower_bound(entries.begin(), entries.end(), change.serial, entry_before);
    const bool there = at != entries.end() && at->serial == change.serial;
    if (!change.entry) {
        if (there) entries.erase(at);
    } else if (there) {
        *at = *change.entry;
    } else {
        entries.insert(at, *change.entry);
    }
}

enum class Outcome { kDone, kLibraryFailed, kDamaged };

// Writes the chunk of entries (or removes it when empty) and notes it in header.
bool store_chunk(CertDatabase::State& s, Header& header, uint8_t id,
                 const std::vector<CertIndexEntry>& entries) {
    if (entries.empty()) {
        header.erase(id);
        return s.file->remove(chunk_key(id), false);
    }
    const Bytes value = cert_index_chunk_encode(entries);
    header[id] = {static_cast<uint32_t>(entries.size()),
                  get_bytes(value.data() + value.size() - 8, 8)};
    return s.file->put(chunk_key(id), value, false);
}

Outcome update_chunks(CertDatabase::State& s, const std::vector<IndexChange>& changes) {
    std::optional<Header> header = read_header(s);
    if (!header) return Outcome::kDamaged;
    std::map<uint8_t, std::vector<const IndexChange*>> by_chunk;
    for (const IndexChange& change : changes)
        by_chunk[cert_index_chunk_of(change.serial)].push_back(&change);
    for (const auto& [id, chunk_changes] : by_chunk) {
        std::vector<CertIndexEntry> entries;
        if (auto known = header->find(id); known != header->end()) {
            std::optional<Bytes> value = read_chunk(s, id, known->second);
            if (!value ||
                !cert_index_chunk_decode(value->data(), value->size(), id,
                                         [&](const CertIndexEntry& e) {
                                             entries.push_back(e);
                                             return true;
                                         }) ||
                entries.size() != known->second.count)
                return Outcome::kDamaged;
        }
        for (const IndexChange* change : chunk_changes) apply(entries, *change);
        if (!store_chunk(s, *header, id, entries)) return Outcome::kLibraryFailed;
    }
    return s.file->put(header_key(), header_encode(*header), false) ? Outcome::kDone
                                                                    : Outcome::kLibraryFailed;
}

using Chunks = std::array<std::vector<CertIndexEntry>, 256>;

// Every record's entry, read from the records themselves. False when they could not
// all be read.
bool entries_from_records(CertDatabase::State& s,
                          const std::function<void(CertIndexEntry&&)>& take) {
    OSSL_LIB_CTX* context = keyless_context();
    return s.file->scan(
        [&](const unsigned char* k, size_t k_size, const unsigned char* v, size_t v_size) {
            if (k_size != db_format::kKeySize) return true;
            const int32_t serial = serial_of_key(k);
            const std::optional<userdata> record = record_decode_in(v, v_size, context);
            take(cert_index_entry(serial, record ? &*record : nullptr));
            return true;
        });
}

// Replaces whatever index the file holds by chunks of the given entries, inside the
// running change.
bool store_all(CertDatabase::State& s, const Chunks& chunks) {
    Header header;
    for (int id = 0; id < 256; ++id)
        if (!store_chunk(s, header, static_cast<uint8_t>(id), chunks[id])) return false;
    return s.file->put(header_key(), header_encode(header), false);
}

}  // namespace

std::string db_index_stamp_path(const std::string& db_path) {
    return db_path + ".index-stamp";
}

bool index_is_current(CertDatabase::State& s) {
    if (!s.file) return false;
    const FileStamp now = FileStamp::of(s.path);
    if (s.index_known && now == s.index_stamp) return s.index_current;
    s.index_known = true;
    s.index_stamp = now;
    s.index_current = stamp_matches(s.path, now) && read_header(s).has_value();
    return s.index_current;
}

bool index_follow(CertDatabase::State& s, bool was_current,
                  const std::vector<IndexChange>& changes) {
    if (was_current) {
        switch (update_chunks(s, changes)) {
            case Outcome::kDone:
                return true;
            case Outcome::kLibraryFailed:
                return false;
            case Outcome::kDamaged:
                break;
        }
    }
    // The records written in this change are read back with the others.
    auto chunks = std::make_unique<Chunks>();
    if (!entries_from_records(s, [&](CertIndexEntry&& e) {
            (*chunks)[cert_index_chunk_of(e.serial)].push_back(std::move(e));
        }))
        return s.file->cancel();
    return store_all(s, *chunks);
}

void index_seal(CertDatabase::State& s) {
    s.index_known = true;
    s.index_current = true;
    s.index_stamp = FileStamp::of(s.path);
    write_stamp(s.path, s.index_stamp, s.mode);
}

void index_forget(CertDatabase::State& s) {
    s.index_known = false;
}

bool db_index_current(CertDatabase& db) {
    return index_is_current(db_state(db));
}

int db_index_scan(CertDatabase& db, const std::function<void()>& begin, const DbIndexVisitor& visit,
                  bool texts) {
    auto& s = db_state(db);
    if (!s.file) return -1;
    if (index_is_current(s)) {
        // Chunk by chunk, each checked whole (its checksum) before its first entry is
        // visited; a damaged one makes the whole index afresh, visited from the start.
        std::optional<Header> header = read_header(s);
        bool whole = header.has_value();
        if (whole) {
            begin();
            for (const auto& chunk : *header) {
                const uint8_t id = chunk.first;
                const ChunkInfo info = chunk.second;
                bool stopped = false;
                uint32_t count = 0;
                const bool read =
                    s.file->get_with(chunk_key(id), [&](const unsigned char* data, size_t size) {
                        if (size < 8 || get_bytes(data + size - 8, 8) != info.checksum)
                            return false;
                        return cert_index_chunk_decode(
                            data, size, id,
                            [&](const CertIndexEntry& e) {
                                ++count;
                                stopped = !visit(e);
                                return !stopped;
                            },
                            texts);
                    });
                if (stopped) return 0;
                if (!read || count != info.count) {
                    whole = false;
                    break;
                }
            }
            if (whole) return 0;
        }
        s.index_current = false;
    }

    // Made afresh from the records, and kept in the file when it may be written.
    begin();
    if (s.file->read_only()) {
        bool stopped = false;
        const bool read = entries_from_records(s, [&](CertIndexEntry&& e) {
            if (!stopped) stopped = !visit(e);
        });
        return read || stopped ? 0 : -1;
    }
    auto chunks = std::make_unique<Chunks>();
    if (!entries_from_records(s, [&](CertIndexEntry&& e) {
            (*chunks)[cert_index_chunk_of(e.serial)].push_back(std::move(e));
        }))
        return -1;
    if (store_all(s, *chunks) && s.file->sync())
        index_seal(s);
    else
        index_forget(s);
    for (const auto& chunk : *chunks)
        for (const CertIndexEntry& e : chunk)
            if (!visit(e)) return 0;
    return 0;
}

bool db_index_walk_back(CertDatabase& db, DbIndexWalk& walk, size_t min,
                        const DbIndexVisitor& visit, const std::function<void()>& chunk_done) {
    auto& s = db_state(db);
    if (walk.finished) return true;
    if (!s.file || !index_is_current(s)) return false;
    std::optional<Header> header = read_header(s);
    if (!header) return false;
    // The step's chunks are all read and checked before the first visit; then each is
    // read again and its entries visited in walk order.
    DbIndexWalk after = walk;
    after.total = 0;
    for (const auto& [id, info] : *header) after.total += info.count;
    std::vector<std::pair<uint8_t, Bytes>> chunks;
    size_t count = 0;
    for (; after.next >= 0 && count < min; --after.next) {
        const auto id = static_cast<uint8_t>(after.next);
        const auto known = header->find(id);
        if (known == header->end()) continue;
        std::optional<Bytes> value = read_chunk(s, id, known->second);
        uint32_t entries = 0;
        if (!value ||
            !cert_index_chunk_decode(
                value->data(), value->size(), id,
                [&](const CertIndexEntry&) { return ++entries, true; }, false) ||
            entries != known->second.count) {
            s.index_current = false;
            return false;
        }
        count += entries;
        chunks.emplace_back(id, std::move(*value));
    }
    after.finished = after.next < 0;
    walk = after;
    for (const auto& [id, value] : chunks) {
        cert_index_chunk_decode(value.data(), value.size(), id, [&](const CertIndexEntry& e) {
            visit(e);
            return true;
        });
        chunk_done();
    }
    return true;
}
