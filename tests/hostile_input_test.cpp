// Hostile and damaged inputs through krandle-cli: each ends with a clear error or a
// defined result, exit 1 where it failed, and never a crash or a hang.
#include <db_185.h>
#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <functional>
#include <random>

#include "store/objects.h"
#include "store/secure_file.h"
#include "test_util.h"

namespace {

using testutil::fixture;
using testutil::read_file;
using testutil::run_cli;
using testutil::TempDir;
using testutil::write_file;

constexpr const char* kPass = "hostile-pass";

// Produces the outer encryption layer: triple DES, with the key and IV taken from password_derive
// over kPass, the password every row passes as --pass pass:.
std::string encrypt(const std::string& plain) {
    const EVP_CIPHER* cipher = EVP_get_cipherbyname("des3");
    unsigned char key[EVP_MAX_KEY_LENGTH], iv[EVP_MAX_IV_LENGTH];
    password_derive(cipher, kPass, key, iv);
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // The buffer has 16 bytes of room beyond the input because padding adds at most one cipher
    // block. With the 8-byte DES block, a 10-byte input comes out as 16 bytes, and the resize
    // below trims the result to n1 + n2.
    std::string out(plain.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, iv);
    EVP_EncryptUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx.get(), o + n1, &n2);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// Seals text with secure_seal under des3 and md5 with no key given; sealed adds the outer
// encryption on top of that.
std::string framed(const std::string& text) {
    return *secure_seal(text, nullptr, "des3", "md5");
}
std::string sealed(const std::string& text) {
    return encrypt(framed(text));
}

// Takes a well-formed sealed config, overwrites the four bytes at offset 32 with len in host byte
// order, then encrypts it, so only that field differs from a valid file. The rows use it with 0,
// 4097 and 0xffffffff.
std::string with_length(uint32_t len) {
    std::string f = framed("[ s ]\na=1\n");
    memcpy(f.data() + 32, &len, 4);
    return encrypt(f);
}

// Draws n bytes from OpenSSL's generator. n is cast to int, and the 50 MB row (50 << 20 =
// 52,428,800) still fits.
std::string random_bytes(size_t n) {
    std::string s(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
    return s;
}

// Copies the PEM text out before BioPtr frees the BIO, since data points into the BIO's own
// buffer.
std::string pem_of(X509_REQ* req) {
    ossl::BioPtr mem(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_REQ(mem.get(), req);
    char* data = nullptr;
    long n = BIO_get_mem_data(mem.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// Builds a request with subject C=EE, CN=Hostile that carries the public half of key and is signed
// by that same key with SHA-256, so its signature matches its contents.
std::string request_for(EVP_PKEY* key) {
    ossl::X509ReqPtr req(X509_REQ_new());
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, (const unsigned char*)"EE", -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"Hostile", -1, -1,
                               0);
    X509_REQ_set_pubkey(req.get(), key);
    X509_REQ_sign(req.get(), key, EVP_sha256());
    return pem_of(req.get());
}

std::string ec_request() {
    ossl::PKeyPtr key(EVP_EC_gen("P-256"));
    return request_for(key.get());
}

// A request whose public key is a 16384-bit modulus; no private key exists for it,
// so the signature (made by another key) cannot match.
std::string huge_key_request() {
    ossl::BnPtr n(BN_new()), e(BN_new());
    // TOP_ONE sets the highest bit so the modulus is a full 16384 bits, and BOTTOM_ODD makes it
    // odd; otherwise the number is random.
    BN_rand(n.get(), 16384, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    BN_set_word(e.get(), 65537);
    RSA* rsa = RSA_new();
    // RSA_set0_key takes ownership of the duplicated numbers, and EVP_PKEY_assign_RSA below hands
    // rsa to big, so neither is freed on its own.
    RSA_set0_key(rsa, BN_dup(n.get()), BN_dup(e.get()), nullptr);
    ossl::PKeyPtr big(EVP_PKEY_new());
    EVP_PKEY_assign_RSA(big.get(), rsa);
    ossl::PKeyPtr small(EVP_RSA_gen(512));
    ossl::X509ReqPtr req(X509_REQ_new());
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_ASC,
                               (const unsigned char*)"Huge", -1, -1, 0);
    X509_REQ_set_pubkey(req.get(), small.get());
    // The signature is made while the small key is the request's public key; swapping in the big
    // key afterwards leaves a signature over the old contents.
    X509_REQ_sign(req.get(), small.get(), EVP_md5());
    X509_REQ_set_pubkey(req.get(), big.get());  // the signature no longer matches
    return pem_of(req.get());
}

std::string broken_base64() {
    std::string pem = read_file(fixture("requests/good.req"));
    // Two characters 40 bytes past the first newline of the fixture's PEM are replaced with
    // characters outside the base64 alphabet. The row expects the request reader's error for this.
    size_t body = pem.find('\n') + 40;
    pem[body] = '*';
    pem[body + 1] = '!';
    return pem;
}

void write_db(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& records) {
    // A zeroed BTREEINFO leaves every B-tree parameter at its default, and O_TRUNC replaces
    // whatever database the CA copy had.
    BTREEINFO info{};
    DB* db = dbopen(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, DB_BTREE, &info);
    // A fatal assertion here returns only from write_db, not from the test.
    ASSERT_NE(db, nullptr);
    for (const auto& [k, v] : records) {
        // Each DBT holds a pointer and a length, so keys and values are stored byte for byte, zero
        // bytes included, at any length.
        DBT key{const_cast<char*>(k.data()), k.size()};
        DBT val{const_cast<char*>(v.data()), v.size()};
        db->put(db, &key, &val, 0);
    }
    db->close(db);
}

std::string der_of_root() {
    return read_file(fixture("certs/root.der"));
}

class HostileInput : public ::testing::Test {
  protected:
    // The CA is made once for the whole suite. Rows that need a CA work on copies from fresh_ca,
    // so base.ca and its database are never changed by a row.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        auto r = run_cli("new-ca " + dir_->path("base.ca") +
                         " --country EE --cn Hostile --bits 512 --pass pass:" + kPass);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() { delete dir_; }

  public:
    // A fresh copy of the prepared CA and its database.
    std::string fresh_ca() {
        // copy_file fails when the target exists, so the counter gives each copy in one test its
        // own name (x1.ca, x2.ca and so on), each with its .db beside it.
        std::string ca = work.path("x" + std::to_string(++copies) + ".ca");
        std::filesystem::copy_file(dir_->path("base.ca"), ca);
        std::filesystem::copy_file(dir_->path("base.ca.db"), ca + ".db");
        return ca;
    }

    static TempDir* dir_;
    TempDir work;
    int copies = 0;
};
TempDir* HostileInput::dir_ = nullptr;

struct Row {
    const char* name;
    // Makes the input in dir and returns the krandle-cli arguments.
    std::function<std::string(HostileInput&, TempDir&)> setup;
    int status;
    const char* err;  // expected in stderr ("" for nothing to check)
};

// Every call writes to the same name, "input", inside the row's directory; each row gets a new
// directory.
std::string file_in(TempDir& d, const std::string& bytes) {
    std::string p = d.path("input");
    write_file(p, bytes);
    return p;
}

std::string cat(TempDir& d, const std::string& bytes) {
    return "cat " + file_in(d, bytes) + " --pass pass:" + kPass;
}

std::string conf_list(TempDir& d, const std::string& bytes, const std::string& cmd) {
    return "conf " + file_in(d, bytes) + " --pass pass:" + kPass + " " + cmd;
}

const char* const kUnreadable = "Unable to read secure config file";

TEST_F(HostileInput, EveryRowEndsCleanly) {
    // Each row's setup runs inside the loop, after the rows before it have finished. A status of 1
    // with an empty err checks only that the command failed.
    const Row rows[] = {
        {"empty file", [](auto&, TempDir& d) { return cat(d, ""); }, 1, kUnreadable},
        {"one byte", [](auto&, TempDir& d) { return cat(d, "x"); }, 1, kUnreadable},
        {"header only", [](auto&, TempDir& d) { return cat(d, encrypt(framed(""))); }, 0, ""},
        {"length 0", [](auto&, TempDir& d) { return cat(d, with_length(0)); }, 1, kUnreadable},
        {"length 4097", [](auto&, TempDir& d) { return cat(d, with_length(4097)); }, 1,
         kUnreadable},
        {"length max", [](auto&, TempDir& d) { return cat(d, with_length(0xffffffffu)); }, 1,
         kUnreadable},
        {"random bytes", [](auto&, TempDir& d) { return cat(d, random_bytes(4000)); }, 1,
         kUnreadable},
        {"50 MB", [](auto&, TempDir& d) { return cat(d, random_bytes(50 << 20)); }, 1, kUnreadable},
        {"line of 1 MB",
         [](auto&, TempDir& d) {
             // A single value of 1 << 20 = 1,048,576 characters, sealed properly; listing it must
             // succeed.
             return conf_list(d, sealed("[ keys ]\nbig=" + std::string(1 << 20, 'A') + "\n"),
                              "list keys");
         },
         0, ""},
        {"unclosed brace",
         [](auto&, TempDir& d) { return conf_list(d, sealed("a=${b\n"), "list keys"); }, 1,
         "no close brace"},
        {"key of odd length",
         [](auto&, TempDir& d) {
             // Three characters cannot make an even count of hex digits, and passwd is expected to
             // fail on the key.
             return conf_list(d, sealed("[ keys ]\nk=ABC\n"), "passwd password --new-pass pass:n");
         },
         1, ""},
        {"key with non-hex digits",
         [](auto&, TempDir& d) {
             // 1200 'Z' characters, none of them a hex digit, given as the key that a request is
             // to be made from.
             return conf_list(d, sealed("[ keys ]\nk=" + std::string(1200, 'Z') + "\n"),
                              "request keys -N k -D /CN=x -O " + d.path("out.req"));
         },
         1, ""},
        {"certificate not DER",
         [](auto&, TempDir& d) {
             return conf_list(d, sealed("[ roots ]\nr=3082FFFF0102\n"), "view roots -N r");
         },
         1, ""},
        {"print-all over damaged objects",
         [](auto&, TempDir& d) {
             // Damaged entries sit in three sections at once, yet print-all is expected to end
             // with status 0.
             return conf_list(d, sealed("[ keys ]\nk=ABC\n[ certs ]\nc=ZZ\n[ roots ]\nr=30\n"),
                              "print-all keys");
         },
         0, ""},
        {"request with an EC key",
         [](HostileInput& t, TempDir& d) {
             // Each certify row takes its own CA copy, so a certificate issued in one row cannot
             // change the serial or database that another row sees.
             std::string ca = t.fresh_ca();
             write_file(d.path("ec.req"), ec_request());
             return "certify " + ca + " " + d.path("ec.req") + " --out " + d.path("ec.crt") +
                    " --pass pass:" + kPass;
         },
         0, ""},
        {"request with a 16384-bit key",
         [](HostileInput& t, TempDir& d) {
             std::string ca = t.fresh_ca();
             write_file(d.path("huge.req"), huge_key_request());
             return "certify " + ca + " " + d.path("huge.req") + " --out " + d.path("huge.crt") +
                    " --pass pass:" + kPass;
         },
         1, ""},
        {"PEM with broken base64",
         [](HostileInput& t, TempDir& d) {
             std::string ca = t.fresh_ca();
             write_file(d.path("b64.req"), broken_base64());
             return "certify " + ca + " " + d.path("b64.req") + " --out " + d.path("b64.crt") +
                    " --pass pass:" + kPass;
         },
         1, "Error reading certificate request in"},
        {"database that is not a database",
         [](HostileInput& t, TempDir&) {
             std::string ca = t.fresh_ca();
             // Overwrites the copied database with 10,000 random bytes while the CA file stays
             // intact.
             write_file(ca + ".db", random_bytes(10000));
             return "list " + ca + " --pass pass:" + kPass;
         },
         1, ""},
        {"database with odd keys and a short value",
         [](HostileInput& t, TempDir&) {
             std::string ca = t.fresh_ca();
             std::string der = der_of_root();
             // A whole certificate followed by 17 zero bytes serves as the value of three records.
             std::string good = der + std::string(17, '\0');
             // Keys of three and five bytes sit beside four-byte ones, and one value holds only
             // the first half of the DER; list --format tsv must still exit 0.
             write_db(ca + ".db",
                      {{std::string("\x01\x00\x00", 3), good},
                       {std::string("\x02\x00\x00\x00\x00", 5), good},
                       {std::string("\x03\x00\x00\x00", 4), der.substr(0, der.size() / 2)},
                       {std::string("\x04\x00\x00\x00", 4), good}});
             return "list " + ca + " --format tsv --pass pass:" + kPass;
         },
         0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new directory per row keeps each row's input, out.req and other files apart from those
        // of other rows.
        TempDir d;
        std::string args = row.setup(*this, d);
        auto r = run_cli(args);
        EXPECT_EQ(r.status, row.status) << r.err;
        // An empty err has '\0' as its first character, so the stderr check is skipped for it.
        if (*row.err) EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
        // Any mention of "Sanitizer" in stderr, as sanitizer runtimes print in their reports,
        // fails the row even when the status matched.
        EXPECT_FALSE(r.err.find("Sanitizer") != std::string::npos) << r.err;
    }
}

}  // namespace
