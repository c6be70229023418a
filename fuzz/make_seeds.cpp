// Writes the seed corpus of every fuzz target: the test fixtures, and files of the
// kinds that the program itself writes, made here with the program's own writers.
//
//   krandle_fuzz_seeds FIXTURES_DIR CORPUS_DIR
//
// Each seed goes to CORPUS_DIR/<target>/seed-<what>; existing files are replaced.
// Keys are generated afresh, so a second run gives other bytes for those seeds.
#include <db_185.h>
#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "ca/ca_document.h"
#include "ca/database.h"
#include "ca/database_format.h"
#include "commands/insert.h"
#include "store/conf.h"
#include "store/objects.h"
#include "store/secure_file.h"
#include "x509/dn.h"

namespace fs = std::filesystem;

namespace {

// The fixtures' password: it decodes the user fixture's key and request key and encrypts the
// sealed seeds.
constexpr const char* kPassword = "fixture-pass";
constexpr const char* kCipher = "des3";
constexpr const char* kDigest = "md5";
// A fixed nonce handed to every seal, rather than a fresh one per run.
constexpr unsigned char kNonce[kSecureDigestSize] = {
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// Set once in main before any seed function runs; read and seed build their paths from these.
fs::path g_fixtures;
fs::path g_corpus;

// Exit status 1 tells a failed build apart from the usage error's status 2 in main.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "krandle_fuzz_seeds: %s\n", what.c_str());
    std::exit(1);
}

// Binary mode, so the fixture's bytes, CR LF included, reach the seed unchanged; a missing fixture
// ends the run.
std::string read(const std::string& fixture) {
    std::ifstream in(g_fixtures / fixture, std::ios::binary);
    if (!in) fail("cannot read fixture " + fixture);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the target's directory on demand; trunc replaces an existing seed, and the stream state
// after the write tells whether anything failed.
void seed(const std::string& target, const std::string& what, std::string_view bytes) {
    fs::create_directories(g_corpus / target);
    std::ofstream out(g_corpus / target / ("seed-" + what), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write seed " + target + "/" + what);
}

// Only the fixture's file name is kept, so "secure/user.txt" becomes seed-user.txt; two fixtures
// with one base name in one target would write the same seed.
void fixture_seed(const std::string& target, const std::string& fixture) {
    seed(target, fs::path(fixture).filename().string(), read(fixture));
}

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied before the BIO is
// freed; an empty BIO gives an empty string.
std::string bio_text(BIO* bio) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// With der null, i2d_X509 allocates the buffer itself; it is copied and then freed with
// OPENSSL_free.
std::string der_of(X509* cert) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    if (n <= 0) fail("cannot encode a certificate");
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

// A null password gives the unencrypted framing that the plain reader takes; a password adds the
// encryption layer.
std::string sealed(std::string_view text, const char* password) {
    auto bytes = secure_seal(text, password, kCipher, kDigest, kNonce);
    if (!bytes) fail("cannot seal a text");
    return *bytes;
}

// A table whose values need every kind of protection the writer gives.
std::string awkward_table_text() {
    ConfigPtr conf = CONF_new();
    PUT_STRING(conf.get(), "default", "sessions", "web");
    // Leading and trailing blanks, quotes, a comment sign, a backquote, a backslash, a tab and CR
    // LF, so the writer must quote or escape each.
    PUT_STRING(conf.get(), "web", "command", " run \"$HOME\" # 'quoted' `back` \\ \t\r\n ");
    // Bytes above 0x7f.
    PUT_STRING(conf.get(), "web", "high", "\xe4\xa3\xa0\xa4\xa2\xa7\xdc");
    // An empty value, which must still be written so as to read back as present.
    PUT_STRING(conf.get(), "web", "empty", "");
    PUT_STRING(conf.get(), "other", "x", "y");
    return CONF_save(*conf);
}

// Hand-written syntax the writer never produces: comments, a spaced section header, a quoted
// comment sign, four forms of variable reference, a section-qualified key, a continued line ending
// in CR LF, a section named by a variable and escapes in a name and a value.
constexpr const char* kHandTable =
    "# a comment\n"
    "top = value   # trailing comment\n"
    "[ sec ]\n"
    "a = \"quoted # not a comment\" 'single' `back`\n"
    "b = $a and ${a} and $(sec::a) and ${ENV::HOME}\n"
    "other::c = continued \\\n"
    "   line\r\n"
    "[ ${top} ]\n"
    "esc\\ name = \\r\\n\\b\\t\\\\\\$\n";

void conf_seeds() {
    fixture_seed("conf", "secure/user.txt");
    fixture_seed("conf", "secure/text-8193.txt");
    seed("conf", "written-awkward", awkward_table_text());
    seed("conf", "hand-syntax", kHandTable);
}

void conf_objects_seeds(const Configuration& user) {
    fixture_seed("conf_objects", "secure/user.txt");
    // The user's objects with the defaults a CA file carries.
    std::string text = CONF_save(user);
    // Appended after the saved text, so this section comes last in the seed.
    text += "[ userdefaults ]\nkeylength=1024\ncountry=EE\nvalidity=365\nserialnr=41\n";
    seed("conf_objects", "written-user-with-defaults", text);
    seed("conf_objects", "written-awkward", awkward_table_text());
}

void secure_seeds() {
    for (const char* f : {"secure/text-8192.cfg", "secure/text-8193.cfg"})
        fixture_seed("secure_plain", f);
    const std::string user = read("secure/user.txt");
    // The user fixture's text resealed in its plain framing, beside the fixture files of the same
    // target.
    seed("secure_plain", "written-user", sealed(user, nullptr));
    seed("secure_plain", "written-empty", sealed("", nullptr));
    seed("secure_plain", "written-small", sealed(kHandTable, nullptr));

    for (const char* f : {"secure/user.telvo", "secure/text-8192.enc", "secure/text-8193.enc"})
        fixture_seed("secure_sealed", f);
    seed("secure_sealed", "written-empty", sealed("", kPassword));
    seed("secure_sealed", "written-small", sealed(kHandTable, kPassword));
    // Framing without the encryption: the target also encrypts its input itself.
    seed("secure_sealed", "framing-small", sealed(kHandTable, nullptr));
}

void object_seeds(const Configuration& user) {
    const char* key_hex = key_text(&user, "key");
    const char* cert_hex = CONF_value(&user, "certs", "certificate");
    const char* root_hex = CONF_value(&user, "roots", "ca");
    // Any of the three missing ends the run, so every objects seed comes from the fixture.
    if (!key_hex || !cert_hex || !root_hex) fail("user fixture lacks its objects");
    seed("objects", "key-text", key_hex);
    seed("objects", "cert-text", cert_hex);
    seed("objects", "root-text", root_hex);
    seed("objects", "root-der", read("certs/root.der"));
    // Decoded with the fixture password so its plain DER can seed the DER decoder.
    ossl::PKeyPtr key = key_decode(key_hex, kPassword, kCipher);
    if (!key) fail("cannot decode the fixture key");
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(key.get(), &der);
    if (n <= 0) fail("cannot encode the fixture key");
    seed("objects", "key-der", std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    // The DER is a private key, so its buffer is wiped before being freed.
    OPENSSL_clear_free(der, static_cast<size_t>(n));
    // Three digits, an odd count, which the hex decoder refuses.
    seed("objects", "hex-odd", "ABC");
    seed("objects", "hex-lower", "0a1b2c3d4e5f");
    seed("objects", "hex-bad", "G0ZZ-!");
}

void dn_seeds() {
    seed("dn", "full", "/C=EE/ST=Harju/L=Tallinn/O=Fixture Firm/OU=Unit/CN=Anna/Email=a@b.ee");
    seed("dn", "small", "/C=EE/CN=Small");
    seed("dn", "odd-keys", "/CN=a=b/GN=x+y/serialNumber=42/DC=example/UID=u1");
    // Non-ASCII and control bytes in values.
    seed("dn", "high", "/CN=\xc3\xa4\x01/O=\x7f");
    // An empty value and a field with no equals sign.
    seed("dn", "bad", "/emailAddress=x/CN=/C");
}

void request_seeds(const Configuration& user) {
    for (const char* f : {"requests/good.req", "requests/badsig.req", "requests/cert-then-req.req",
                          "requests/only-cert.req", "requests/rsa512.req"})
        fixture_seed("request", f);

    // What the request command writes: the text form, then the PEM block.
    ossl::X509NamePtr subject = dn_parse("/C=EE/O=Fixture Firm/CN=Request Seed/Email=r@s.ee");
    // Built from the user fixture's key under the fixture password, so this seed's bytes depend on
    // that key.
    ossl::X509ReqPtr req = key_request(&user, "key", subject.get(), kPassword, kCipher);
    if (!req) fail("cannot build a request");
    ossl::BioPtr out(BIO_new(BIO_s_mem()));
    // The text form goes before the PEM block, as the request command writes them.
    X509_REQ_print(out.get(), req.get());
    PEM_write_bio_X509_REQ(out.get(), req.get());
    seed("request", "written-rsa", bio_text(out.get()));

    // A request for a key that is not RSA.
    ossl::PKeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ossl::X509ReqPtr ec_req(X509_REQ_new());
    // X509_REQ_sign returns the signature length, so only a positive value counts as success; any
    // failed step ends the run.
    if (!ec || !ec_req || !X509_REQ_set_subject_name(ec_req.get(), subject.get()) ||
        !X509_REQ_set_pubkey(ec_req.get(), ec.get()) ||
        X509_REQ_sign(ec_req.get(), ec.get(), EVP_sha256()) <= 0)
        fail("cannot build an EC request");
    // A new BIO, so the EC seed holds only its PEM block and not the RSA request's text.
    out.reset(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_REQ(out.get(), ec_req.get());
    seed("request", "ec", bio_text(out.get()));
}

void cert_seeds(const Configuration& user) {
    fixture_seed("cert_file", "certs/root.pem");
    fixture_seed("cert_file", "certs/root.der");
    ossl::X509Ptr cert = cert_get(&user, "certificate");
    if (!cert) fail("user fixture has no certificate");
    seed("cert_file", "user-der", der_of(cert.get()));
    // What Export and Certify write: the text form, then the PEM block.
    ossl::BioPtr out(BIO_new(BIO_s_mem()));
    X509_print(out.get(), cert.get());
    PEM_write_bio_X509(out.get(), cert.get());
    seed("cert_file", "written-crt", bio_text(out.get()));

    // Database values as db_put writes them: the DER and the zeroed tail.
    const std::string tail(db_format::kTailSize, '\0');
    // The DER followed by kTailSize zero bytes, the tail that must follow the certificate in each
    // value.
    seed("db_record", "user", der_of(cert.get()) + tail);
    seed("db_record", "root", read("certs/root.der") + tail);
    // The count of 10 takes in the literal's closing NUL: texts both empty and not, then 12 bytes
    // of 0x7f rather than zeros.
    seed("db_record", "texts",
         read("certs/root.der") + std::string("a\0bc\0\0\0d\0", 10) + std::string(12, '\x7f'));
}

// A database file made by the program's own writer, as its bytes.
std::string database_seed(const std::function<void(CertDatabase&)>& fill) {
    // mkdtemp replaces the XXXXXX in place, so the directory is unique for each call.
    std::string dir = (fs::temp_directory_path() / "krandle-seeds-XXXXXX").string();
    if (!::mkdtemp(dir.data())) fail("cannot make a temporary directory");
    const std::string path = dir + "/seed.db";
    {
        // db is destroyed at the end of this block, before its file is read back.
        CertDatabase db;
        if (db_open(db, path) != 0) fail("cannot make a database");
        fill(db);
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Removed only once its bytes are held, whether empty or full.
    fs::remove_all(dir);
    return bytes;
}

// A certificate of the user's key; units of 60 letters make it larger than a
// database page holds inline.
ossl::X509Ptr named_cert(EVP_PKEY* key, const std::string& cn, int units) {
    std::string subject = "/C=EE";
    // Each unit is "/OU=" and 60 copies of one letter, 'a' for the first: 20 units add 20 × 64 =
    // 1280 characters to the subject.
    for (int i = 0; i < units; ++i) subject += "/OU=" + std::string(60, static_cast<char>('a' + i));
    ossl::X509NamePtr name = dn_parse((subject + "/CN=" + cn).c_str());
    ossl::X509Ptr cert = cert_self_signed(key, name.get(), 365);
    if (!cert) fail("cannot make a certificate");
    return cert;
}

// A failed write ends the run.
void put(CertDatabase& db, int32_t serial, X509* cert) {
    if (db_put(db, serial, cert) != 0) fail("cannot write a database record");
}

void database_seeds(const Configuration& user) {
    ossl::PKeyPtr key = key_decode(key_text(&user, "key"), kPassword, kCipher);
    if (!key) fail("cannot decode the fixture key");
    // No records at all, the smallest file the writer makes.
    seed("database", "empty", database_seed([](CertDatabase&) {}));
    // A few dozen records: a root page over their leaves.
    seed("database", "records", database_seed([&](CertDatabase& db) {
             // Serials 0 to 29 and then 300, 31 records in all.
             for (int32_t serial = 0; serial < 30; ++serial)
                 put(db, serial, named_cert(key.get(), "User " + std::to_string(serial), 0).get());
             put(db, 300, named_cert(key.get(), "User 300", 0).get());
         }));
    // Records on overflow pages, and free pages left by records removed.
    seed("database", "overflow-free", database_seed([&](CertDatabase& db) {
             // Serials 36 to 39 get 20 units each, so their values go on overflow pages; the other
             // 36 stay small.
             for (int32_t serial = 0; serial < 40; ++serial)
                 put(db, serial,
                     named_cert(key.get(), "User " + std::to_string(serial), serial < 36 ? 0 : 20)
                         .get());
             // Removing serials 0 to 17 frees pages and leaves 22 records.
             for (int32_t serial = 0; serial < 18; ++serial)
                 if (db_remove(db, serial) != 0) fail("cannot remove a database record");
         }));

    // The other byte order, which the library reads as well; written through its own
    // interface in the record layout.
    std::string dir = (fs::temp_directory_path() / "krandle-seeds-XXXXXX").string();
    if (!::mkdtemp(dir.data())) fail("cannot make a temporary directory");
    const std::string path = dir + "/swapped.db";
    BTREEINFO info;
    // Zeroed so every field but lorder takes the library's default.
    std::memset(&info, 0, sizeof info);
    // 4321 asks for big-endian order.
    info.lorder = 4321;
    DB* raw = dbopen(path.c_str(), O_RDWR | O_CREAT, 0644, DB_BTREE, &info);
    if (!raw) fail("cannot make a database in the other byte order");
    // Serials 0, 8 and 16 get 20 units, so this file too holds overflow pages.
    for (int32_t serial = 0; serial < 24; ++serial) {
        std::string value = der_of(named_cert(key.get(), "Swapped " + std::to_string(serial),
                                              serial % 8 == 0 ? 20 : 0)
                                       .get()) +
                            std::string(db_format::kTailSize, '\0');
        // The serial as four bytes, lowest first; every serial here is below 256, so one byte
        // holds it.
        unsigned char k[4] = {static_cast<unsigned char>(serial), 0, 0, 0};
        DBT dk{k, sizeof k};
        DBT dv{value.data(), value.size()};
        if (raw->put(raw, &dk, &dv, 0) != 0) fail("cannot write a record in the other byte order");
    }
    // Closing writes the file out; a failure ends the run before the file is read.
    if (raw->close(raw) != 0) fail("cannot close the database in the other byte order");
    std::ifstream in(path, std::ios::binary);
    seed("database", "big-endian",
         std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    // A usage error exits with 2, apart from fail's 1.
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FIXTURES_DIR CORPUS_DIR\n", argv[0]);
        return 2;
    }
    g_fixtures = argv[1];
    g_corpus = argv[2];
    ErrorSink errors;
    // The user fixture's text, parsed once and handed to every seed function that needs its
    // objects.
    ConfigPtr user = CONF_load(read("secure/user.txt"));
    if (!user) fail("cannot read the user fixture's text");

    // Each function writes only under its own target directories, so equal seed names such as
    // written-awkward in conf and conf_objects never collide.
    conf_seeds();
    conf_objects_seeds(*user);
    secure_seeds();
    object_seeds(*user);
    dn_seeds();
    request_seeds(*user);
    cert_seeds(*user);
    database_seeds(*user);
    return 0;
}
