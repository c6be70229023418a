/*
 * Builds the benchmark data under Dataset::dir in three layers, each marked done by a READY file
 * whose first line is the format string: the base (CA file, PEM CA key and certificate, a shared
 * user key, the single requests), the batch requests, and one directory per size. dataset_prepare
 * runs them in that order, since the later layers read the base's CA file and user key. A layer
 * that reads as ready is skipped; otherwise its directory is removed and made afresh. Each size
 * gets the program's own CA file with n issued certificates, plus a matching `openssl ca`
 * directory.
 */
#include "bench/dataset.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <utility>
#include <vector>

#include "bench/harness.h"
#include "ca/ca_document.h"
#include "ca/cert_index.h"
#include "ca/database.h"
#include "ca/issue.h"
#include "ca/serial.h"
#include "store/objects.h"
#include "store/ossl.h"
#include "x509/dn.h"

namespace fs = std::filesystem;

namespace bench {

namespace {

// Bumped whenever what is prepared changes, so old data is made again.
constexpr const char* kFormat = "krandle-bench-data 1\n";
constexpr const char* kCaSubject = "/C=EE/O=Bench Firm/CN=Bench CA";
constexpr const char* kReadyFile = "READY";
// Validity of each user certificate issued for a size; the openssl.cnf written beside it also sets
// default_days to 365.
constexpr long kUserDays = 365;
// Records go to the database in batches, each synced once.
constexpr size_t kBatch = 2000;

std::string base_dir(const Dataset& data) {
    return data.dir + "/base";
}

// Ready only when the READY file opens and its first line, with the newline that getline drops put
// back, equals kFormat. A missing file, an empty one or an older format line all read as not
// ready, so the layer is rebuilt.
bool ready(const std::string& dir) {
    std::ifstream in(dir + "/" + kReadyFile);
    std::string first;
    std::getline(in, first);
    return in && first + "\n" == kFormat;
}

// Writes the format line and then the note; dataset_note reads the note back as the second line.
void mark_ready(const std::string& dir, const std::string& note) {
    std::ofstream out(dir + "/" + kReadyFile);
    out << kFormat << note << "\n";
    require(bool(out), "cannot write " + dir + "/" + kReadyFile);
}

// Binary mode, so line ends are written exactly as given.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    require(bool(out), "cannot write " + path);
}

template <class Write>
void write_pem(const std::string& path, Write write) {
    ossl::BioPtr bio(BIO_new_file(path.c_str(), "w"));
    // When the file cannot be opened, write is not called and the same error is thrown.
    require(bio && write(bio.get()), "cannot write " + path);
}

// Reads a PEM private key without passing a passphrase; the user key read here is written without
// a cipher by prepare_base.
ossl::PKeyPtr read_key(const std::string& path) {
    ossl::BioPtr bio(BIO_new_file(path.c_str(), "r"));
    ossl::PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                          : nullptr);
    require(bool(key), "cannot read " + path);
    return key;
}

// The document's collected error text followed by whatever library_errors_take returns, used in
// failure messages.
std::string doc_errors(CaDocument& doc) {
    return std::string(sink_text(doc.errors())) + library_errors_take();
}

// Opens the CA file of the base (or of a size) as the program does.
void open_ca(CaDocument& doc, const std::string& path) {
    // Only a result of exactly 1 counts as opened.
    require(ca_read(doc, path, kCaPassword) == 1, "cannot open " + path + ": " + doc_errors(doc));
}

// The base: the CA (key "ca" and its certificate, made by the program itself), the
// CA key and certificate as PEM for `openssl ca`, a user key shared by every
// certificate, and the requests.
void prepare_base(const Dataset& data) {
    const std::string dir = base_dir(data);
    if (ready(dir)) return;
    std::cerr << "bench: preparing the CA and " << kRequestCount << " requests in " << dir << "\n";
    const double start = now_ms();
    std::error_code ec;
    // Removing the whole data directory, not only base, also drops the batch requests and their
    // READY file, so they are made again too.
    fs::remove_all(data.dir, ec);  // every size depends on the CA key
    fs::create_directories(dir + "/requests");

    CaDocument doc;
    // ca_create and ca_write_as report success as 1; anything else throws with the document's
    // errors.
    require(ca_create(doc, kCaPassword, "1024", kCaSubject, "3650", {}) == 1,
            "cannot create the CA: " + doc_errors(doc));
    require(ca_write_as(doc, dir + "/ca.ca") == 1, "cannot save the CA: " + doc_errors(doc));

    // The CA key leaves the CA file through the program's own key decoding.
    ossl::PKeyPtr ca_key =
        key_decode(key_text(doc.block().config.get(), "ca"), doc.password(), "des3");
    require(bool(ca_key), "cannot decode the CA key");
    // The CA certificate is read from the same config block, under the same name "ca" as the key.
    ossl::X509Ptr ca_cert = cert_get(doc.block().config.get(), "ca");
    require(bool(ca_cert), "cannot read the CA certificate");
    // Written without a cipher or password, so `openssl ca` can use the key without asking for a
    // passphrase.
    write_pem(dir + "/cakey.pem", [&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    write_pem(dir + "/cacert.pem", [&](BIO* b) { return PEM_write_bio_X509(b, ca_cert.get()); });

    // One 1024-bit RSA key per base; it signs every request and is the public key of every user
    // certificate.
    ossl::PKeyPtr user_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    require(bool(user_key), "cannot generate the user key");
    write_pem(dir + "/user-key.pem", [&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, user_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    // Subjects run from "Bench Request 0" to kRequestCount - 1, without zero padding; each request
    // is signed with the shared key using SHA-256.
    for (int i = 0; i < kRequestCount; ++i) {
        char subject[96];
        std::snprintf(subject, sizeof subject, "/C=EE/O=Bench Firm/CN=Bench Request %d", i);
        ossl::X509NamePtr name = dn_parse(subject);
        ossl::X509ReqPtr req(X509_REQ_new());
        require(name && req && X509_REQ_set_subject_name(req.get(), name.get()) &&
                    X509_REQ_set_pubkey(req.get(), user_key.get()) &&
                    X509_REQ_sign(req.get(), user_key.get(), EVP_sha256()) > 0,
                "cannot make a request");
        write_pem(data.request(i), [&](BIO* b) { return PEM_write_bio_X509_REQ(b, req.get()); });
    }
    // The note becomes the second line of READY, which dataset_note returns later.
    char note[64];
    std::snprintf(note, sizeof note, "prepared in %.1f s", (now_ms() - start) / 1e3);
    mark_ready(dir, note);
    std::cerr << "bench: " << note << "\n";
}

// The batch requests: many distinct subjects, all with the shared user key (only the
// subjects matter to issuing). Marked ready on their own, so that data made before
// them is kept.
void prepare_batch_requests(const Dataset& data) {
    // The folder comes from the path of batch request 0, so it always matches where batch_request
    // puts the files.
    const std::string dir = fs::path(data.batch_request(0)).parent_path().string();
    if (ready(dir)) return;
    std::cerr << "bench: preparing " << kBatchRequestCount << " batch requests in " << dir << "\n";
    const double start = now_ms();
    std::error_code ec;
    // Only this folder is removed; the base and every size are kept.
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    // Needs the base's user key, so prepare_base must have run first.
    ossl::PKeyPtr user_key = read_key(base_dir(data) + "/user-key.pem");
    for (int i = 0; i < kBatchRequestCount; ++i) {
        char subject[96];
        // %04d pads to four digits: request 7 gets "Batch Request 0007" and the file
        // batch-0007.req.
        std::snprintf(subject, sizeof subject, "/C=EE/O=Bench Firm/CN=Batch Request %04d", i);
        ossl::X509NamePtr name = dn_parse(subject);
        ossl::X509ReqPtr req(X509_REQ_new());
        require(name && req && X509_REQ_set_subject_name(req.get(), name.get()) &&
                    X509_REQ_set_pubkey(req.get(), user_key.get()) &&
                    X509_REQ_sign(req.get(), user_key.get(), EVP_sha256()) > 0,
                "cannot make a batch request");
        write_pem(data.batch_request(i),
                  [&](BIO* b) { return PEM_write_bio_X509_REQ(b, req.get()); });
    }
    char note[64];
    std::snprintf(note, sizeof note, "prepared in %.1f s", (now_ms() - start) / 1e3);
    mark_ready(dir, note);
    std::cerr << "bench: " << note << "\n";
}

// Serial numbers as `openssl ca` writes them: upper-case hexadecimal, whole bytes.
std::string openssl_serial(long serial) {
    char text[32];
    std::snprintf(text, sizeof text, "%lX", serial);
    std::string s = text;
    if (s.size() % 2) s.insert(s.begin(), '0');
    return s;
}

// Makes a self-contained `openssl ca` directory for size n: copies of the base's CA key and
// certificate, a configuration whose dir is ".", so the command must run from inside that
// directory, an attribute file with unique_subject, the next serial, and an index of every issued
// certificate.
void prepare_openssl(const Dataset& data, long n, const std::string& not_after) {
    const std::string dir = data.openssl_dir(n);
    fs::create_directories(dir + "/newcerts");
    fs::copy_file(base_dir(data) + "/cakey.pem", dir + "/cakey.pem",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(base_dir(data) + "/cacert.pem", dir + "/cacert.pem",
                  fs::copy_options::overwrite_existing);
    write_text(dir + "/openssl.cnf",
               "[ ca ]\n"
               "default_ca = bench\n"
               "[ bench ]\n"
               "dir = .\n"
               "database = $dir/index.txt\n"
               "new_certs_dir = $dir/newcerts\n"
               "certificate = $dir/cacert.pem\n"
               "private_key = $dir/cakey.pem\n"
               "serial = $dir/serial\n"
               "default_md = md5\n"
               "default_days = 365\n"
               "unique_subject = yes\n"
               "policy = policy_any\n"
               "[ policy_any ]\n"
               "countryName = optional\n"
               "stateOrProvinceName = optional\n"
               "localityName = optional\n"
               "organizationName = optional\n"
               "organizationalUnitName = optional\n"
               "commonName = supplied\n"
               "emailAddress = optional\n");
    write_text(dir + "/index.txt.attr", "unique_subject = yes\n");
    // The index lists serials 0 to n - 1, so the next serial is n.
    write_text(dir + "/serial", openssl_serial(n) + "\n");
    std::string index;
    // About 64 bytes are reserved per entry; the string still grows past that if needed.
    index.reserve(static_cast<size_t>(n) * 64);
    // Each line follows index.txt's tab-separated layout: status V, the expiry time, an empty
    // revocation field, the serial, the file name "unknown" and the subject. Every entry uses the
    // one expiry text taken from certificate 0.
    for (long i = 0; i < n; ++i) {
        index += "V\t" + not_after + "\t\t" + openssl_serial(i) + "\tunknown\t" +
                 Dataset::user_subject(i) + "\n";
    }
    write_text(dir + "/index.txt", index);
}

// Opens the base CA file, saves it as this size's CA file, then issues n certificates with serials
// 0 to n - 1 for the shared user key. It records them in batches, advances the serial counter,
// saves, and writes the matching openssl directory.
void prepare_size(const Dataset& data, long n) {
    const std::string dir = data.size_dir(n);
    if (ready(dir)) return;
    std::cerr << "bench: preparing " << n << " certificates in " << dir << "\n";
    const double start = now_ms();
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);

    CaDocument doc;
    open_ca(doc, base_dir(data) + "/ca.ca");
    require(ca_write_as(doc, data.ca_file(n)) == 1, "cannot save the CA: " + doc_errors(doc));
    ossl::PKeyPtr ca_key = issue_ca_key(doc);
    ossl::X509Ptr ca_cert = issue_ca_cert(doc);
    require(ca_key && ca_cert, "cannot read the CA: " + doc_errors(doc));
    ossl::PKeyPtr user_key = read_key(base_dir(data) + "/user-key.pem");

    // certs owns the certificates whose raw pointers sit in batch. Both are cleared together after
    // each db_put_many, so no pointer outlives its owner and at most one batch is held in memory.
    std::vector<ossl::X509Ptr> certs;
    std::vector<std::pair<int32_t, X509*>> batch;
    std::string not_after;
    for (long i = 0; i < n; ++i) {
        ossl::X509NamePtr subject = dn_parse(Dataset::user_subject(i).c_str());
        require(bool(subject), "bad subject");
        ossl::X509Ptr cert =
            cert_issue(user_key.get(), ca_key.get(), subject.get(),
                       X509_get_issuer_name(ca_cert.get()), kUserDays, static_cast<int32_t>(i));
        require(bool(cert), "cannot issue certificate " + std::to_string(i));
        // The expiry is taken once, from certificate 0, in the raw text form of its ASN.1 time;
        // the openssl index reuses it for every entry.
        if (not_after.empty()) {
            const ASN1_TIME* t = X509_get0_notAfter(cert.get());
            not_after.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                             static_cast<size_t>(ASN1_STRING_length(t)));
        }
        batch.emplace_back(static_cast<int32_t>(i), cert.get());
        certs.push_back(std::move(cert));
        // Example: n = 4500 records after i = 1999, 3999 and 4499, in batches of 2000, 2000 and
        // 500.
        if (batch.size() == kBatch || i + 1 == n) {
            require(db_put_many(doc.database(), batch) == 0, "cannot record certificates");
            batch.clear();
            certs.clear();
        }
    }
    // Time up to here is reported as issuing and recording; saving and the openssl files come
    // after it.
    const double signed_at = now_ms();
    // serial_advance is given the last serial used, n - 1; for n == 0 it is not called.
    require(n == 0 || serial_advance(*doc.block().config, static_cast<int32_t>(n - 1)) == 1,
            "cannot advance the serial");
    // Flags the block as changed before ca_write saves it.
    doc.block().modified = 1;
    require(ca_write(doc) == 1, "cannot save the CA: " + doc_errors(doc));
    ca_discard(doc);

    prepare_openssl(data, n, not_after);
    char note[128];
    std::snprintf(note, sizeof note, "prepared in %.1f s (issuing and recording %.1f s)",
                  (now_ms() - start) / 1e3, (signed_at - start) / 1e3);
    mark_ready(dir, note);
    std::cerr << "bench: " << n << ": " << note << "\n";
}

}  // namespace

std::string Dataset::size_dir(long n) const {
    return dir + "/n" + std::to_string(n);
}
std::string Dataset::ca_file(long n) const {
    return size_dir(n) + "/ca.ca";
}
std::string Dataset::openssl_dir(long n) const {
    return size_dir(n) + "/openssl";
}
// Request files lie under base/requests, so they go whenever the base is rebuilt.
std::string Dataset::request(int i) const {
    return dir + "/base/requests/req-" + std::to_string(i) + ".req";
}
std::string Dataset::batch_request(int i) const {
    char name[32];
    std::snprintf(name, sizeof name, "batch-%04d.req", i);
    return dir + "/base/batch-requests/" + name;
}
// %06ld pads to six digits: 12 gives "/C=EE/O=Bench Firm/CN=User 000012"; from 1,000,000 on, the
// number is wider.
std::string Dataset::user_subject(long i) {
    char text[64];
    std::snprintf(text, sizeof text, "/C=EE/O=Bench Firm/CN=User %06ld", i);
    return text;
}

// Returns the second line of the size's READY file, or an empty string when the file or the line
// is missing.
std::string dataset_note(const Dataset& data, long n) {
    std::ifstream in(data.size_dir(n) + "/" + kReadyFile);
    std::string format, note;
    std::getline(in, format);
    std::getline(in, note);
    return note;
}

// The writer is closed before its scan result is checked, so it is closed on failure too, and
// before a second handle opens the same file to check db_index_current.
void dataset_index_current(const std::string& db_path) {
    {
        CertDatabase db;
        require(db_open(db, db_path, false) == 0, "cannot open " + db_path);
        // A writer's scan stores the index when it was not current; one entry is enough.
        const int scanned = db_index_scan(
            db, [] {}, [](const CertIndexEntry&) { return false; });
        db_close(db);
        require(scanned == 0, "cannot read the records of " + db_path);
    }
    CertDatabase reader;
    require(db_open(reader, db_path, false, 0600, true) == 0, "cannot open " + db_path);
    const bool current = db_index_current(reader);
    db_close(reader);
    require(current, "the index of " + db_path + " is still not current");
}

// Order matters: the batch requests and each size read files that the base writes.
void dataset_prepare(const Dataset& data, long n) {
    prepare_base(data);
    prepare_batch_requests(data);
    prepare_size(data, n);
}

}  // namespace bench
