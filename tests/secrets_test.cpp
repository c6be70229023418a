// Secrets do not outlive their use: no heap block that the library hands back holds
// a password, a key derived from one, or a private exponent; the password buffers
// are zero once released; and every file that holds a key is readable by its owner
// only.
#include <malloc.h>
#include <openssl/core_names.h>
#include <sys/stat.h>

#include <cstdlib>
#include <new>

#include "ca/ca_document.h"
#include "ca/certify.h"
#include "ca/new_user.h"
#include "store/objects.h"
#include "store/secure_file.h"
#include "test_util.h"

namespace {

// Freed blocks are copied here while recording; the copies live in plain malloc'd
// memory so that keeping them does not itself go through the hooks.
struct FreedLog {
    // Copies are taken only while a Recording is active.
    bool recording = false;
    // Set while record_free works, so the malloc and vector growth it causes are not themselves
    // recorded.
    bool inside = false;
    std::vector<std::pair<char*, size_t>> blocks;
};
FreedLog& freed_log() {
    // Allocated once and never deleted, so the log stays usable for deletes that run during static
    // destruction.
    static FreedLog* log = new FreedLog;
    return *log;
}

// Copies all n bytes of a block about to be freed. Null pointers and zero sizes are skipped, as is
// any call made while already inside.
void record_free(void* p, size_t n) {
    FreedLog& log = freed_log();
    if (!log.recording || log.inside || !p || n == 0) return;
    log.inside = true;
    char* copy = static_cast<char*>(std::malloc(n));
    memcpy(copy, p, n);
    log.blocks.emplace_back(copy, n);
    log.inside = false;
}

}  // namespace

// The test binary's allocation functions: plain malloc and free, with the sized form
// of delete copying the block first while a recording runs.
void* operator new(size_t n) {
    // A request for 0 bytes allocates 1, so every new returns a distinct non-null pointer.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
// Only the sized forms record, since they alone know how many bytes the block holds.
void operator delete(void* p, size_t n) noexcept {
    record_free(p, n);
    std::free(p);
}
void operator delete[](void* p, size_t n) noexcept {
    record_free(p, n);
    std::free(p);
}

namespace {

using testutil::fixture;
using testutil::TempDir;

// Long, distinctive passwords, so finding one in a freed block cannot be a chance match.
constexpr const char* kCaPass = "CA-Secret-Passw0rd-4711";
constexpr const char* kUserPass = "User-Secret-Passw0rd-0815";
constexpr const char* kNewCaPass = "New-CA-Secret-Passw0rd-1234";

// Recording runs from construction until stop or leaks. Construction and destruction both free and
// discard every earlier copy.
class Recording {
  public:
    Recording() {
        stop_and_clear();
        freed_log().recording = true;
    }
    ~Recording() { stop_and_clear(); }
    void stop() { freed_log().recording = false; }
    // The secrets found in any block freed while recording.
    std::vector<std::string> leaks(
        const std::vector<std::pair<std::string, std::string>>& secrets) {
        // Recording stops first, so the strings and vector built while searching add no blocks.
        // Each secret is named at most once, however many blocks hold it.
        freed_log().recording = false;
        std::vector<std::string> found;
        for (const auto& [what, bytes] : secrets) {
            for (const auto& [p, n] : freed_log().blocks) {
                if (std::string_view(p, n).find(bytes) != std::string_view::npos) {
                    found.push_back(what);
                    break;
                }
            }
        }
        return found;
    }

  private:
    static void stop_and_clear() {
        freed_log().recording = false;
        // The copies came from std::malloc in record_free, so they go back through std::free.
        for (auto& [p, n] : freed_log().blocks) std::free(p);
        freed_log().blocks.clear();
    }
};

std::string derived_key(const char* password) {
    unsigned char key[EVP_MAX_KEY_LENGTH], iv[EVP_MAX_IV_LENGTH];
    password_derive(EVP_get_cipherbyname("des3"), password, key, iv);
    // des3 takes a 24-byte key, so only that much of the buffer is compared.
    return std::string(reinterpret_cast<char*>(key), 24);
}

// A 24-byte piece of the middle of the private exponent.
std::string exponent_piece(EVP_PKEY* key) {
    // Assumes an RSA key. For a 512-bit key, d is about 64 bytes and the piece starts at byte 20;
    // BN_clear_free wipes d's copy.
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d);
    std::string bytes(static_cast<size_t>(BN_num_bytes(d)), '\0');
    BN_bn2bin(d, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_clear_free(d);
    return bytes.substr(bytes.size() / 2 - 12, 24);
}

// Two secrets per password, each with a label: the text itself and the des3 key derived from it.
std::vector<std::pair<std::string, std::string>> password_secrets(const char* password) {
    return {{std::string("password ") + password, password},
            {std::string("key derived from ") + password, derived_key(password)}};
}

bool all_zero(const char* buffer, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (buffer[i]) return false;
    return true;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    // Only the permission bits. If stat fails, st stays zeroed and the result is 0, which fails
    // the 0600 checks.
    return st.st_mode & 0777;
}

TEST(Secrets, StoreOperationsLeaveNoSecretBehind) {
    // The key and all secrets are computed before recording starts, so their own buffers are not
    // counted as leaks.
    ossl::PKeyPtr key(EVP_RSA_gen(512));
    auto secrets = password_secrets(kCaPass);
    auto more = password_secrets(kNewCaPass);
    secrets.insert(secrets.end(), more.begin(), more.end());
    secrets.emplace_back("private exponent", exponent_piece(key.get()));
    TempDir dir;
    Recording rec;
    {
        auto conf = CONF_new();
        std::string text = key_encode(key.get(), kCaPass, "des3");
        PUT_STRING(conf.get(), "keys", "k", text.c_str());
        ossl::PKeyPtr back = key_decode(text.c_str(), kCaPass, "des3");
        ASSERT_TRUE(back);
        ASSERT_EQ(keys_rekey(conf.get(), kCaPass, "des3", kNewCaPass, "des3"), 1);
        ErrorSink errors;
        ASSERT_TRUE(
            secure_config_write(*conf, dir.path("s.ca"), kNewCaPass, "des3", "md5", &errors));
        ASSERT_TRUE(secure_config_read(dir.path("s.ca"), kNewCaPass, "des3", "md5", &errors));
    }
    EXPECT_EQ(rec.leaks(secrets), std::vector<std::string>{});
}

TEST(Secrets, CaOperationsLeaveNoSecretBehind) {
    TempDir dir;
    const std::string ca_path = dir.path("s.ca"), user_path = dir.path("u.telvo");
    auto secrets = password_secrets(kCaPass);
    for (const char* p : {kNewCaPass, kUserPass}) {
        auto more = password_secrets(p);
        secrets.insert(secrets.end(), more.begin(), more.end());
    }
    {
        Recording rec;
        CaDocument doc;
        ASSERT_EQ(ca_create(doc, kCaPass, "512", "/C=EE/CN=Secret CA", "30", {}), 1)
            << sink_text(doc.errors());
        ASSERT_EQ(ca_write_as(doc, ca_path), 1) << sink_text(doc.errors());
        ASSERT_EQ(ca_change_password(doc, kNewCaPass), 1) << sink_text(doc.errors());
        ASSERT_EQ(ca_write(doc), 1);

        NewUserRequest request;
        new_user_initial(*doc.block().config, request);
        request.keyLength = "512";
        request.password = request.passwordCheck = kUserPass;
        request.subject = "/C=EE/CN=Secret User";
        request.validity = "30";
        request.outputFile = user_path;
        ASSERT_EQ(user_create(doc, request, {}), 1) << sink_text(doc.errors());

        CertifyRequest certify;
        ASSERT_EQ(certify_initial(doc, fixture("requests/good.req"), certify, nullptr), 1);
        certify.subject = "/C=EE/CN=Certified";
        certify.validity = "30";
        certify.outputFile = dir.path("c.crt");
        ASSERT_EQ(user_certify(doc, fixture("requests/good.req"), certify), 1)
            << sink_text(doc.errors());
        ASSERT_EQ(ca_write(doc), 1);

        ca_discard(doc);
        // After ca_discard and again after ca_release, the document's password buffer must hold
        // only zeros.
        EXPECT_TRUE(all_zero(doc.password(), sizeof doc.password()));
        ASSERT_EQ(ca_read(doc, ca_path, kNewCaPass), 1);
        ca_release(doc);
        EXPECT_TRUE(all_zero(doc.password(), sizeof doc.password()));
        new_user_wipe(request);

        // The private exponents are known only now: the keys were made inside.
        rec.stop();
        ErrorSink errors;
        auto ca = secure_config_read(ca_path, kNewCaPass, "des3", "md5", &errors);
        auto user = secure_config_read(user_path, kUserPass, "des3", "md5", &errors);
        ASSERT_TRUE(ca && user);
        ossl::PKeyPtr ca_key = key_decode(key_text(ca.get(), "ca"), kNewCaPass, "des3");
        ossl::PKeyPtr user_key = key_decode(key_text(user.get(), "key"), kUserPass, "des3");
        ASSERT_TRUE(ca_key && user_key);
        secrets.emplace_back("CA private exponent", exponent_piece(ca_key.get()));
        secrets.emplace_back("user private exponent", exponent_piece(user_key.get()));
        EXPECT_EQ(rec.leaks(secrets), std::vector<std::string>{});
    }
    EXPECT_EQ(mode_of(ca_path), 0600u);
    EXPECT_EQ(mode_of(user_path), 0600u);
}

TEST(Secrets, KeyFilesAreOwnerOnlyWhateverTheUmask) {
    TempDir dir;
    std::string ca = dir.path("u.ca"), user = dir.path("u.telvo"), conf = dir.path("k.telvo");
    // With umask 0, created files get whatever mode the program requests, so 0600 shows the
    // program restricts them itself. The umask is restored before any ASSERT can return early.
    mode_t old = umask(0);
    auto r1 = testutil::run_cli("new-ca " + ca +
                                " --country EE --cn Umask --bits 512 --pass pass:password1");
    auto r2 =
        testutil::run_cli("create-user " + ca + " --out " + user +
                          " --cn User --bits 512 --user-pass pass:userpass1 --pass pass:password1");
    auto r3 =
        testutil::run_cli("conf " + conf + " --pass pass:password1 generate keys -N k --bits 512");
    umask(old);
    ASSERT_EQ(r1.status, 0) << r1.err;
    ASSERT_EQ(r2.status, 0) << r2.err;
    ASSERT_EQ(r3.status, 0) << r3.err;
    for (const std::string& p : {ca, user, conf}) EXPECT_EQ(mode_of(p), 0600u) << p;
}

}  // namespace
