/*
 * Tests the store's object helpers against OpenSSL: name rules, hex text, password-sealed private
 * keys, re-encryption of stored keys, root and user certificates, and the saved random seed.
 * Helpers read a sealed fixture config, share one generated RSA key among tests and load a PEM
 * root. seal_key_bytes encrypts any bytes the way key_encode does, so key_decode can be given key
 * forms that key_encode itself never writes. Several tests end by checking that the OpenSSL error
 * queue is empty, so failed decodes must not leave errors queued there.
 */
#include "store/objects.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "store/secure_file.h"
#include "test_util.h"

namespace {

using testutil::fixture;

constexpr const char* kPass = "fixture-pass";

ConfigPtr user_telvo() {
    ErrorSink errors;
    // The fixture is sealed with kPass under the cipher and digest names "des3" and "md5". The
    // ErrorSink is dropped, so a failed read only shows up as a null ConfigPtr.
    return secure_config_read(fixture("secure/user.telvo"), kPass, "des3", "md5", &errors);
}

ossl::PKeyPtr small_key() {
    // The key is generated once per process and held by the static pointer. Up-ref'ing before
    // wrapping gives each returned PKeyPtr its own reference, so freeing it never frees the shared
    // key.
    static EVP_PKEY* key = EVP_RSA_gen(1024);
    EVP_PKEY_up_ref(key);
    return ossl::PKeyPtr(key);
}

ossl::X509Ptr root_pem() {
    ossl::BioPtr in(BIO_new_file(fixture("certs/root.pem").c_str(), "r"));
    // A missing fixture gives a null pointer, which the caller's ASSERT_TRUE reports.
    if (!in) return nullptr;
    return ossl::X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

TEST(ObjectName, FollowsTheRule) {
    // The cases show that comparison is case-sensitive: "Default" and "KEYS" pass while "default",
    // "keys", "certs" and "roots" do not. The empty name is accepted.
    std::pair<const char*, int> cases[] = {
        {"key", 1},  {"Key_2", 1},    {"", 1},      {"Default", 1}, {"default", 0},
        {"keys", 0}, {"certs", 0},    {"roots", 0}, {"a b", 0},     {"a-b", 0},
        {"a.b", 0},  {"\xc3\xa9", 0}, {"KEYS", 1},
    };
    for (auto [name, valid] : cases) EXPECT_EQ(object_name_valid(name), valid) << name;
}

TEST(Hex, EncodesUpperAndDecodesEitherCase) {
    const unsigned char bytes[] = {0x00, 0x9f, 0xab, 0xff};
    EXPECT_EQ(hex_encode(bytes, 4), "009FABFF");
    unsigned char out[4];
    for (const char* text : {"009FABFF", "009fabff"}) {
        ASSERT_EQ(hex_decode(text, out, 4), 4);
        EXPECT_EQ(0, memcmp(out, bytes, 4));
    }
    EXPECT_EQ(hex_decode("ABC", out, 4), -1);     // odd length
    EXPECT_EQ(hex_decode("AABBCC", out, 2), -1);  // no room
    // Other characters are not rejected here: c stands for (c - 55) mod 16.
    ASSERT_EQ(hex_decode("G!", out, 1), 1);
    // 'G' gives (71 - 55) % 16 = 0 for the high half and '!' gives 10 for the low half, so the
    // expected byte is 10.
    EXPECT_EQ(out[0], (('G' - 55) % 16) << 4 | 10);
}

TEST(Keys, EncodeDecodeRoundTripAndRejectWrongInput) {
    auto key = small_key();
    std::string text = key_encode(key.get(), "pw", "des3");
    ASSERT_FALSE(text.empty());
    int der_len = i2d_PrivateKey(key.get(), nullptr);
    // A whole 8-byte block of padding is added even when the DER already fills its last block. For
    // example, a 609-byte DER gives (76 + 1) * 8 = 616 bytes, which is 1232 hex characters.
    size_t padded = (static_cast<size_t>(der_len) / 8 + 1) * 8;
    EXPECT_EQ(text.size(), 2 * padded);
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos);

    auto back = key_decode(text.c_str(), "pw", "des3");
    ASSERT_TRUE(back);
    EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(tolower(c));
    EXPECT_TRUE(key_decode(lower.c_str(), "pw", "des3"));

    EXPECT_FALSE(key_decode(text.c_str(), "other", "des3"));
    // Dropping one character leaves an odd-length hex string.
    EXPECT_FALSE(key_decode(text.substr(1).c_str(), "pw", "des3"));
    // Cutting 16 characters removes exactly one 8-byte block, so the length is still a whole
    // number of blocks and the refusal has to come after decryption.
    EXPECT_FALSE(key_decode(text.substr(0, text.size() - 16).c_str(), "pw", "des3"));
    EXPECT_FALSE(key_decode(text.c_str(), "pw", "nocipher"));
    EXPECT_FALSE(key_decode("", "pw", "des3"));
    // The wrong password, wrong lengths, unknown cipher and empty text above must all fail without
    // leaving entries on the OpenSSL error queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// The DER of the key's private part as the library writes it (RSAPrivateKey).
std::string private_der(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int length = i2d_PrivateKey(key, &der);
    // A non-positive length gives an empty string, and the same length is given to the
    // wipe-and-free that follows.
    std::string bytes(reinterpret_cast<char*>(der), length > 0 ? static_cast<size_t>(length) : 0);
    OPENSSL_clear_free(der, length > 0 ? static_cast<size_t>(length) : 0);
    return bytes;
}

// The stored text of any key bytes, encrypted as key_encode does.
std::string seal_key_bytes(const std::string& bytes, const char* password) {
    const EVP_CIPHER* cipher = EVP_get_cipherbyname("des3");
    unsigned char key[EVP_MAX_KEY_LENGTH], iv[EVP_MAX_IV_LENGTH];
    // Key and IV come from password_derive, the same derivation key_decode is expected to use, so
    // only the plaintext bytes differ from what key_encode would write.
    EXPECT_TRUE(password_derive(cipher, password, key, iv));
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    std::vector<unsigned char> out(bytes.size() + EVP_MAX_BLOCK_LENGTH);
    int n1 = 0, n2 = 0;
    EXPECT_TRUE(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, iv) &&
                EVP_EncryptUpdate(ctx.get(), out.data(), &n1,
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size())) &&
                EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2));
    // Only n1 + n2 bytes were written; the rest of the EVP_MAX_BLOCK_LENGTH margin is left out of
    // the hex.
    return hex_encode(out.data(), static_cast<size_t>(n1 + n2));
}

// Every form of an RSA private key the library reads gives the same key, all its
// numbers included, whether the program reads it itself or leaves it to the library.
TEST(Keys, EveryFormOfAnRsaKeyDecodesToTheSameKey) {
    auto key = small_key();
    ossl::PKeyPtr key_512(EVP_RSA_gen(512));
    ossl::PKeyPtr three_primes;
    {
        ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        EVP_PKEY* made = nullptr;
        ASSERT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) > 0 &&
                    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) > 0 &&
                    EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 3) > 0 &&
                    EVP_PKEY_keygen(ctx.get(), &made) > 0);
        three_primes.reset(made);
    }
    ASSERT_TRUE(key_512);
    const std::string der = private_der(key.get());
    // The same key with a number written with a needless leading zero byte: the version,
    // which the library refuses, or the modulus, which it takes.
    auto padded = [&der](size_t at) {
        std::string bytes = der;
        EXPECT_EQ(bytes[at], '\x02');
        // The tag at `at` must be 0x02 (INTEGER). A length byte with its top bit set is followed
        // by (len & 0x7f) more length bytes. Tracing the modulus at 7 with length bytes 81 81, the
        // zero goes in at 7 + 2 + 1 = 10 and bytes[9] becomes 0x82.
        bytes.insert(at + (bytes[at + 1] & 0x80 ? 2 + (bytes[at + 1] & 0x7f) : 2), 1, '\0');
        bytes[at + (bytes[at + 1] & 0x80 ? 1 + (bytes[at + 1] & 0x7f) : 1)]++;
        // The outer SEQUENCE is taken to use the form 30 82 HH LL, so one more content byte raises
        // byte 3.
        bytes[3] = static_cast<char>(bytes[3] + 1);  // the whole key's two-byte length
        return bytes;
    };
    std::string pkcs8;
    {
        ossl::BioPtr out(BIO_new(BIO_s_mem()));
        // This writes an unencrypted PrivateKeyInfo, which is then sealed like the bare RSA DER
        // forms.
        ASSERT_GT(i2d_PKCS8PrivateKeyInfo_bio(out.get(), key.get()), 0);
        char* data = nullptr;
        long n = BIO_get_mem_data(out.get(), &data);
        pkcs8.assign(data, static_cast<size_t>(n));
    }
    struct Case {
        const char* what;
        std::string bytes;
        EVP_PKEY* key;
    };
    // A null key means key_decode must refuse the bytes, as it does for the padded version. The
    // padded modulus must still decode to the original key.
    const Case cases[] = {
        {"1024 bits", der, key.get()},
        {"512 bits", private_der(key_512.get()), key_512.get()},
        {"three primes", private_der(three_primes.get()), three_primes.get()},
        {"version padded", padded(4), nullptr},
        {"modulus padded", padded(7), key.get()},
        {"PKCS #8", pkcs8, key.get()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ossl::PKeyPtr back = key_decode(seal_key_bytes(c.bytes, "pw").c_str(), "pw", "des3");
        ASSERT_EQ(c.key != nullptr, back != nullptr);
        if (c.key) {
            // Comparing the re-written DER checks every RSA number, including the extra prime's
            // values in the three-prime key, not just the public part.
            EXPECT_EQ(private_der(c.key), private_der(back.get()));
        }
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Keys, FixtureKeyDecodesAndMatchesItsCertificate) {
    auto conf = user_telvo();
    ASSERT_TRUE(conf);
    auto key = key_decode(key_text(conf.get(), "key"), kPass, "des3");
    ASSERT_TRUE(key);
    auto cert = cert_get(conf.get(), "certificate");
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    // A password that differs from kPass only in the case of its last letter must be refused.
    EXPECT_FALSE(key_decode(key_text(conf.get(), "key"), "fixture-pasS", "des3"));
}

TEST(Keys, RekeyReencryptsEveryKey) {
    auto conf = CONF_new();
    auto key = small_key();
    for (const char* name : {"a", "b"})
        PUT_STRING(conf.get(), "keys", name, key_encode(key.get(), "old", "des3").c_str());
    // A result of 1 means that every entry under "keys" was decoded with the old password and
    // re-sealed with the new one.
    EXPECT_EQ(keys_rekey(conf.get(), "old", "des3", "new", "des3"), 1);
    for (const char* name : {"a", "b"}) {
        EXPECT_TRUE(key_decode(key_text(conf.get(), name), "new", "des3"));
        EXPECT_FALSE(key_decode(key_text(conf.get(), name), "old", "des3"));
    }
    // Stops at the first key that does not decode; the ones before keep the new form.
    PUT_STRING(conf.get(), "keys", "c", "00");
    PUT_STRING(conf.get(), "keys", "d", key_encode(key.get(), "new", "des3").c_str());
    // The entry "c" holds one byte that cannot decode, so the result is 0. The test shows "a"
    // already carries the third password while "d", which comes after "c", still has "new".
    EXPECT_EQ(keys_rekey(conf.get(), "new", "des3", "third", "des3"), 0);
    EXPECT_TRUE(key_decode(key_text(conf.get(), "a"), "third", "des3"));
    EXPECT_TRUE(key_decode(key_text(conf.get(), "d"), "new", "des3"));
    // A config with no keys counts as a success.
    EXPECT_EQ(keys_rekey(CONF_new().get(), "x", "des3", "y", "des3"), 1);
}

TEST(Certs, StoreReplaceListAndDelete) {
    auto conf = CONF_new();
    auto root = root_pem();
    ASSERT_TRUE(root);
    EXPECT_TRUE(object_names(conf.get(), "roots").empty());
    ASSERT_EQ(root_put(conf.get(), "a", root.get()), 1);
    ASSERT_EQ(root_put(conf.get(), "b", root.get()), 1);
    ASSERT_EQ(root_put(conf.get(), "a", root.get()), 1);
    // Putting "a" again moves it after "b", so a replacement is listed last and is not duplicated.
    EXPECT_EQ(object_names(conf.get(), "roots"), (NameList{"b", "a"}));
    auto back = root_get(conf.get(), "a");
    ASSERT_TRUE(back);
    EXPECT_EQ(X509_cmp(back.get(), root.get()), 0);
    // cert_get reads the user certificate section, so a name stored only under "roots" is not
    // found there.
    EXPECT_FALSE(cert_get(conf.get(), "a"));  // roots are not user certificates

    EXPECT_EQ(object_delete(conf.get(), "roots", "a"), 1);
    EXPECT_EQ(object_delete(conf.get(), "roots", "a"), 0);
    EXPECT_EQ(object_delete(conf.get(), "roots", "b"), 1);
    // Deleting the last root removes the whole section, not just its entries.
    EXPECT_EQ(CONF_section(conf.get(), "roots"), nullptr);
    EXPECT_TRUE(object_names(conf.get(), "roots").empty());
}

TEST(Certs, ValuesThatAreNotCertificatesDecodeToNone) {
    auto conf = CONF_new();
    randseed_save(conf.get());
    PUT_STRING(conf.get(), "certs", "odd", "ABC");
    PUT_STRING(conf.get(), "certs", "junk", "3082FFFF00");
    // "randseed" sits in the default section, "odd" has odd-length hex and "junk" is even-length
    // hex that is not a certificate. Each one, and a missing name, must give no certificate.
    for (const char* name : {"randseed", "odd", "junk", "missing"})
        EXPECT_FALSE(cert_get(conf.get(), name)) << name;
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(RandomSeed, SavesAndRestores1024Bytes) {
    auto conf = CONF_new();
    // With no seed stored, restore reports 0 bytes.
    EXPECT_EQ(randseed_restore(conf.get()), 0);
    randseed_save(conf.get());
    const char* seed = CONF_value(conf.get(), "default", "randseed");
    ASSERT_TRUE(seed);
    // 2048 hex characters hold the 1024 seed bytes.
    EXPECT_EQ(strlen(seed), 2048u);
    EXPECT_EQ(randseed_restore(conf.get()), 1024);
    std::string first = seed;
    randseed_save(conf.get());
    // Each save writes fresh random bytes, so two saves differ.
    EXPECT_NE(first, CONF_value(conf.get(), "default", "randseed"));
    PUT_STRING(conf.get(), "default", "randseed", "123");
    // A value of odd length restores nothing and reports 0.
    EXPECT_EQ(randseed_restore(conf.get()), 0);
}

}  // namespace
