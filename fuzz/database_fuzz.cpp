// Whole issued-certificate database files, as db_open meets them beside a CA file.
// A file it refuses, or that a read after it finds damaged, must be left exactly as it
// was; a file it opens is read every way the program reads it (the walk with a lookup
// of each record, the list's rows from its one pass, the subject search and then its
// index), then written as issuing does (a new record, a replaced one, one removed again
// after a failed delivery), walked again, and must then open and read again.
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ca/ca_document.h"
#include "ca/cert_list.h"
#include "ca/database.h"
#include "ca/db_journal.h"
#include "fuzz/fuzz_util.h"
#include "x509/dn.h"

namespace {

// What certify would record, made once.
X509* new_certificate() {
    static ossl::X509Ptr cert = [] {
        ossl::PKeyPtr key(EVP_RSA_gen(512));
        ossl::X509NamePtr name = dn_parse("/C=EE/CN=Fuzz Record");
        return cert_self_signed(key.get(), name.get(), 30);
    }();
    return cert.get();
}

std::vector<unsigned char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool exists(const std::string& path) {
    std::ifstream in(path);
    return static_cast<bool>(in);
}

// Keys out of order are not looked for (they make lookups miss, and crash nothing),
// so a walked serial need not be found by a lookup here.
void read_everything(CertDatabase& db, std::optional<int32_t>* first) {
    ossl::X509NamePtr subject;  // a recorded one's, so that a search also matches
    db_walk(db, [&](int32_t serial) {
        if (!*first) *first = serial;
        auto record = db_get(db, serial);
        if (record && !subject)
            subject.reset(X509_NAME_dup(X509_get_subject_name(record->certificate.get())));
        return 0;
    });
    if (!subject) subject = dn_parse("/C=EE/CN=Nobody Here");
    // The list's one pass (db_walk_without_key) and its rows.
    for (const CertListRow& row : cert_list_rows(db)) FUZZ_CHECK(!row.cells[0].empty());
    db_find_subject(db, subject.get());  // the first search reads every record
    db_find_subject(db, subject.get());  // later ones ask the index
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::init_library();
    new_certificate();
    // A database is several pages of 4 KB: inputs must not be cut to the 2 KB that
    // scripts/fuzz merge gives the other targets (the last -max_len given wins). And
    // a merge keeps what reaches new code: a file of more pages or records only adds
    // loop counts, and the files are large.
    static std::vector<char*> args(*argv, *argv + *argc);
    static char max_len[] = "-max_len=65536";
    static char edges_only[] = "-use_counters=0";
    const bool merging = std::any_of(
        args.begin(), args.end(), [](const char* a) { return std::strncmp(a, "-merge=", 7) == 0; });
    args.push_back(max_len);
    if (merging) args.push_back(edges_only);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = fuzz::InputFile::get().write(data, size);
    const std::vector<unsigned char> input(data, data + size);
    CertDatabase db;
    const int opened = db_open(db, path, false);
    FUZZ_CHECK(opened == 0 || opened == -1 || opened == kDbDamaged);
    if (opened != 0) {
        FUZZ_CHECK(file_bytes(path) == input);
        FUZZ_CHECK(!dbjournal::is_hot(path));
        fuzz::end_input();
        return 0;
    }
    std::optional<int32_t> first;
    read_everything(db, &first);
    db_put(db, 0x7ffffff0, new_certificate());
    if (first) db_put(db, *first, new_certificate());
    db_remove(db, 0x7ffffff0);
    // The tree as the library left it, walked again.
    db_walk(db, [&](int32_t serial) {
        db_contains(db, serial);
        return 0;
    });
    // Damage that only a read met (only the metadata is judged at open) refuses the
    // file as the open would have: the writes above wrote nothing.
    const bool damaged = db_damaged(db);
    db_close(db);
    if (damaged) {
        FUZZ_CHECK(file_bytes(path) == input);
        FUZZ_CHECK(!dbjournal::is_hot(path));
    }
    // What the library wrote into a file it was given must still pass.
    FUZZ_CHECK(db_open(db, path, false) == 0);
    if (!damaged) {
        read_everything(db, &first);
        FUZZ_CHECK(!db_damaged(db));
    }
    db_close(db);
    fuzz::end_input();
    return 0;
}
