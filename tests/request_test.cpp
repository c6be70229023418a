/*
 * Tests how certificate requests are read and printed. req_read takes a path and an ErrorSink and
 * returns a request, or null with its messages left in sink.text. req_print writes a text
 * description to a BIO. The helpers build requests in memory: either properly signed with EC keys,
 * or raw, with chosen key bits and random signature bytes. These are written as PEM into a
 * TempDir, and the tests compare both the error text and the printed text exactly. Fixture files
 * come from the requests directory under KRANDLE_FIXTURES.
 */
#include "ca/request.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "x509/dn.h"

namespace fs = std::filesystem;

namespace {

// KRANDLE_FIXTURES must be defined as a string macro when compiling. The trailing slash lets
// fixture names be appended directly.
const std::string kRequests = std::string(KRANDLE_FIXTURES) + "/requests/";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// mkdtemp fills in the XXXXXX of templ in place, which is why templ.data() is passed and templ
// then becomes the path. On failure, path_ stays empty and the destructor removes nothing.
class TempDir {
  public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "krandle-req-XXXXXX").string();
        path_ = ::mkdtemp(templ.data()) ? templ : std::string();
    }
    ~TempDir() {
        // The error_code overload keeps remove_all from throwing inside a destructor.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    // Overwrites any file of the same name. The tests rely on this when they reuse "case.req" and
    // "huge.req" for every case.
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// BIO_get_mem_data returns a pointer into the BIO's own buffer, which dies with mem, so the bytes
// are copied into the string before returning.
std::string pem_of(X509_REQ* req) {
    ossl::BioPtr mem(BIO_new(BIO_s_mem()));
    EXPECT_EQ(1, PEM_write_bio_X509_REQ(mem.get(), req));
    char* data = nullptr;
    long n = BIO_get_mem_data(mem.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// Same capture as pem_of, but of req_print's output, so its return value is checked as well.
std::string print_of(X509_REQ* req) {
    ossl::BioPtr mem(BIO_new(BIO_s_mem()));
    EXPECT_EQ(1, req_print(mem.get(), req));
    char* data = nullptr;
    long n = BIO_get_mem_data(mem.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// A P-256 key, so that requests can carry and be signed by a key that is not RSA.
ossl::PKeyPtr ec_key() {
    return ossl::PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// A request for `subject` carrying `key`'s public half, signed with `signer`.
ossl::X509ReqPtr make_request(const char* subject, EVP_PKEY* key, EVP_PKEY* signer) {
    // Failures are recorded with EXPECT rather than ASSERT, because gtest's ASSERT macros can only
    // be used in functions returning void.
    ossl::X509ReqPtr req(X509_REQ_new());
    ossl::X509NamePtr name = dn_parse(subject);
    EXPECT_TRUE(req && name);
    EXPECT_EQ(1, X509_REQ_set_subject_name(req.get(), name.get()));
    EXPECT_EQ(1, X509_REQ_set_pubkey(req.get(), key));
    EXPECT_LT(0, X509_REQ_sign(req.get(), signer, EVP_sha256()));
    return req;
}

// A request whose key info is rsaEncryption with the given bit string contents and
// whose signature is arbitrary bytes under md5WithRSAEncryption.
ossl::X509ReqPtr make_raw_request(const std::string& key_bits, size_t signature_bytes) {
    // Nothing is signed here, so the signature never verifies against the key; only the key bits
    // and signature length vary.
    ossl::X509ReqPtr req(X509_REQ_new());
    ossl::X509NamePtr name = dn_parse("/C=EE/CN=Raw");
    X509_REQ_set_subject_name(req.get(), name.get());
    // The key info is the request's own, so filling it in changes req directly.
    X509_PUBKEY* info = X509_REQ_get_X509_PUBKEY(req.get());
    unsigned char* bits = nullptr;
    // With empty key_bits, bits stays null with length 0, giving an empty bit string; this is the
    // "no public key bits" case.
    if (!key_bits.empty()) {
        // set0_param takes ownership of the buffer, so it gets a heap copy rather than key_bits'
        // storage.
        bits = static_cast<unsigned char*>(OPENSSL_memdup(key_bits.data(), key_bits.size()));
    }
    EXPECT_EQ(1, X509_PUBKEY_set0_param(info, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr,
                                        bits, static_cast<int>(key_bits.size())));
    X509_ALGOR* alg = X509_ALGOR_new();
    X509_ALGOR_set0(alg, OBJ_nid2obj(NID_md5WithRSAEncryption), V_ASN1_NULL, nullptr);
    // set1 copies the algorithm, so alg is freed right after.
    EXPECT_EQ(1, X509_REQ_set1_signature_algo(req.get(), alg));
    X509_ALGOR_free(alg);
    // signature_bytes random bytes; with bits / 8 from the huge-key test, that is 2048 bytes for
    // 16384 bits.
    std::string sig(signature_bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(sig.data()), static_cast<int>(sig.size()));
    sig.front() = 0x01;  // below any modulus of the same length
    sig.back() |= 0x01;  // no unused bits in the encoded bit string
    ASN1_BIT_STRING* bs = ASN1_BIT_STRING_new();
    ASN1_BIT_STRING_set(bs, reinterpret_cast<unsigned char*>(sig.data()),
                        static_cast<int>(sig.size()));
    // set0 hands bs over to req, so it is not freed here.
    X509_REQ_set0_signature(req.get(), bs);
    return req;
}

// The DER RSAPublicKey of a random odd modulus of `bits` bits with exponent 65537:
// a key nobody holds, to see how size is handled without generating one.
std::string random_rsa_public_key(int bits) {
    ossl::BnPtr n(BN_new()), e(BN_new());
    // BN_RAND_TOP_ONE makes the modulus exactly `bits` bits long, and BN_RAND_BOTTOM_ODD makes it
    // odd.
    BN_rand(n.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    BN_set_word(e.get(), 65537);
    std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    std::unique_ptr<OSSL_PARAM, ossl::Deleter<OSSL_PARAM_free>> params(
        OSSL_PARAM_BLD_to_param(bld.get()));
    ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    EXPECT_EQ(1, EVP_PKEY_fromdata_init(ctx.get()));
    // EVP_PKEY_PUBLIC_KEY builds a key with only n and e, which is all i2d_PublicKey needs.
    EXPECT_EQ(1, EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()));
    ossl::PKeyPtr key(raw);
    unsigned char* der = nullptr;
    // With der null, i2d_PublicKey allocates the output, so it is copied and then released with
    // OPENSSL_free.
    int len = i2d_PublicKey(key.get(), &der);
    EXPECT_GT(len, 0);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

TEST(RequestRead, Fixtures) {
    // Each fixture is checked for both whether a request comes back and the exact accumulated
    // error text.
    struct Case {
        const char* file;
        bool ok;
        const char* errors;  // "%s" stands for the path
    };
    const Case cases[] = {
        {"good.req", true, ""},
        {"cert-then-req.req", true, ""},
        {"rsa512.req", true, ""},
        {"badsig.req", false, "Signature did not match the certificate request.\n"},
        {"only-cert.req", false, "Error reading certificate request in %s\n"},
        {"no-such-file.req", false, "Error reading certificate request in %s\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = kRequests + c.file;
        ErrorSink sink;
        ossl::X509ReqPtr req = req_read(path, &sink);
        EXPECT_EQ(c.ok, req != nullptr);
        std::string expected = c.errors;
        // Only the first "%s" is replaced, which is enough because each message holds at most one.
        if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, path);
        EXPECT_EQ(expected, sink.text);
    }

    // Reading both files again shows that cert-then-req.req yields the same request as good.req:
    // the certificate before it is passed over. The shared sink only collects text here and is not
    // checked.
    ErrorSink sink;
    ossl::X509ReqPtr good = req_read(kRequests + "good.req", &sink);
    ossl::X509ReqPtr after_cert = req_read(kRequests + "cert-then-req.req", &sink);
    ASSERT_TRUE(good && after_cert);
    EXPECT_EQ("/C=EE/ST=Harju/L=Tallinn/O=Fixture Firm/OU=Ops/CN=Anna/Email=anna@example.org",
              dn_oneline(X509_REQ_get_subject_name(good.get())));
    EXPECT_EQ(pem_of(good.get()), pem_of(after_cert.get()));
}

// Every malformed input, plus a directory and /dev/zero, must give the same single generic message
// naming the path.
TEST(RequestRead, UnreadableFilesAreRefused) {
    TempDir dir;
    const std::string good = slurp(kRequests + "good.req");
    std::string corrupt = good;
    // The first line is the BEGIN line, so ten bytes past its newline lies inside the base64 body.
    corrupt[corrupt.find('\n') + 10] = '*';  // a byte outside base64 in the body
    std::string encrypted = good;
    // The headers go right after the BEGIN line, marking the block as encrypted, for which no
    // password is given.
    encrypted.insert(encrypted.find('\n') + 1,
                     "Proc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,0011223344556677\n\n");
    std::string padded;  // a valid request behind more bytes than any request needs
    while (padded.size() <= kMaxRequestFileBytes) padded += "padding line of no meaning\n";
    padded += good;

    const std::pair<const char*, std::string> files[] = {
        {"empty.req", ""},
        {"text.req", "no PEM block here\n"},
        {"corrupt.req", corrupt},
        {"truncated.req", good.substr(0, good.size() / 2)},
        {"encrypted.req", encrypted},
        {"padded.req", padded},
    };
    // /dev/zero never ends, so the test expects it to be refused with the same message as the
    // files.
    std::vector<std::string> paths{dir.path(), "/dev/zero"};
    for (const auto& [name, bytes] : files) paths.push_back(dir.write(name, bytes));
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        ErrorSink sink;
        EXPECT_EQ(nullptr, req_read(path, &sink));
        EXPECT_EQ("Error reading certificate request in " + path + "\n", sink.text);
    }
}

// Each defect gets its own message, unlike the unreadable files above.
TEST(RequestRead, KeyAndSignatureProblems) {
    TempDir dir;
    ossl::PKeyPtr key = ec_key();
    ossl::PKeyPtr other = ec_key();
    ASSERT_TRUE(key && other);

    // Signed with an EC key, but claiming an RSA signature algorithm.
    ossl::X509ReqPtr wrong_algorithm = make_request("/C=EE/CN=Mixed", key.get(), key.get());
    // The algorithm is replaced after signing, so the signature bytes are ECDSA while the
    // algorithm claims md5WithRSAEncryption.
    X509_ALGOR* alg = X509_ALGOR_new();
    X509_ALGOR_set0(alg, OBJ_nid2obj(NID_md5WithRSAEncryption), V_ASN1_NULL, nullptr);
    X509_REQ_set1_signature_algo(wrong_algorithm.get(), alg);
    X509_ALGOR_free(alg);

    struct Case {
        const char* why;
        ossl::X509ReqPtr req;
        const char* errors;
    };
    // wrong_algorithm is built before the table because it is moved in, not made inline.
    Case cases[] = {
        {"signed with another key", make_request("/C=EE/CN=Other", key.get(), other.get()),
         "Signature did not match the certificate request.\n"},
        {"no public key bits", make_raw_request("", 64),
         "The certificate request appears to corrupted\nIt does not contain a public key\n"},
        {"key bits that are no RSA key", make_raw_request("\x01\x02\x03", 64),
         "error unpacking public key\n"},
        {"signature algorithm of another key type", std::move(wrong_algorithm),
         "Signature verification problems.\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = dir.write("case.req", pem_of(c.req.get()));
        ErrorSink sink;
        EXPECT_EQ(nullptr, req_read(path, &sink));
        EXPECT_EQ(c.errors, sink.text);
    }
}

// Signatures are bits / 8 bytes long: 2048 bytes for 16384 bits and 5000 bytes for 40000 bits.
TEST(RequestRead, HugeKeysAreHandledQuickly) {
    // Nobody holds these keys, so the signatures cannot verify; what matters is a
    // plain refusal, and that the description still prints.
    TempDir dir;
    const std::pair<int, const char*> cases[] = {
        {16384, "Signature did not match the certificate request.\n"},
        {40000, "Signature did not match the certificate request.\n"},  // beyond RSA's limit
    };
    for (const auto& [bits, errors] : cases) {
        SCOPED_TRACE(bits);
        ossl::X509ReqPtr made = make_raw_request(random_rsa_public_key(bits), bits / 8);
        const std::string pem = pem_of(made.get());
        ErrorSink sink;
        EXPECT_EQ(nullptr, req_read(dir.write("huge.req", pem), &sink));
        EXPECT_EQ(errors, sink.text);

        // req_read refuses these requests, so the PEM is decoded directly to test printing on its
        // own.
        ossl::BioPtr mem(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        ossl::X509ReqPtr decoded(PEM_read_bio_X509_REQ(mem.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(decoded);
        const std::string text = print_of(decoded.get());
        EXPECT_NE(std::string::npos,
                  text.find("  Public Key: (" + std::to_string(bits) + " bit)\n"));
        // Top bit set: a leading zero byte, 15 bytes a line.
        EXPECT_NE(std::string::npos, text.find("    Modulus:\n      00:"));
        // The modulus takes bits / 8 + 1 bytes because of the leading zero, at 15 bytes a line
        // rounded up. The other 7 lines are Subject, Subject Public Key Info, algorithm, Public
        // Key, Modulus:, Exponent and the closing blank line. For 16384 bits, 2049 bytes give
        // (2049 + 14) / 15 = 137 lines.
        EXPECT_EQ(static_cast<long>((bits / 8 + 1 + 14) / 15),
                  std::count(text.begin(), text.end(), '\n') - 7);
    }
}

// 1024 bits give 129 modulus bytes, with the leading zero: eight full lines of 15, then 9. Every
// line except the last ends with a colon.
TEST(RequestPrint, Rsa1024Layout) {
    ErrorSink sink;
    ossl::X509ReqPtr req = req_read(kRequests + "good.req", &sink);
    ASSERT_TRUE(req);
    // Modulus as shown by `openssl req -text` for the same file.
    EXPECT_EQ(
        "Subject: /C=EE/ST=Harju/L=Tallinn/O=Fixture Firm/OU=Ops/CN=Anna/Email=anna@example.org\n"
        "Subject Public Key Info:\n"
        "  Public Key Algorithm: rsaEncryption\n"
        "  Public Key: (1024 bit)\n"
        "    Modulus:\n"
        "      00:c2:a8:1b:79:e7:44:94:15:e6:4e:ce:04:a2:87:\n"
        "      45:9c:be:f7:58:29:72:2b:46:4e:59:f6:62:20:0b:\n"
        "      79:39:c8:a3:7b:98:c4:54:25:fc:a8:ca:48:ed:28:\n"
        "      7b:f7:9f:76:11:55:2e:3c:02:38:fa:ba:68:fa:ad:\n"
        "      9a:61:62:63:5f:ee:c4:b4:b2:44:dc:a8:69:1a:82:\n"
        "      71:15:f6:ad:d0:e5:b6:3a:89:1b:6b:41:f0:0d:b7:\n"
        "      bc:60:3d:d3:04:c8:44:d4:9b:d4:e7:c3:b3:30:f8:\n"
        "      7f:24:bf:4b:64:0e:d5:43:dc:b4:2b:17:c3:a3:8c:\n"
        "      b7:53:8e:69:25:02:02:f6:4b\n"
        "    Exponent: 65537 (0x10001)\n"
        "\n",
        print_of(req.get()));
}

TEST(RequestPrint, Rsa512HasSixtyFiveBytesOnFiveLines) {
    ErrorSink sink;
    ossl::X509ReqPtr req = req_read(kRequests + "rsa512.req", &sink);
    ASSERT_TRUE(req);
    EXPECT_EQ(
        "Subject: /C=EE/CN=Small\n"
        "Subject Public Key Info:\n"
        "  Public Key Algorithm: rsaEncryption\n"
        "  Public Key: (512 bit)\n"
        "    Modulus:\n"
        "      00:c2:24:ea:9f:57:5e:d1:a7:ae:11:4b:9c:c1:3a:\n"
        "      26:b4:01:80:f5:af:74:d9:e5:ef:a2:3e:0f:69:28:\n"
        "      a0:27:57:d1:3d:b0:60:2f:ca:bb:3e:dd:05:7c:99:\n"
        "      da:01:2b:1d:e8:c1:32:31:4d:0a:23:7d:27:13:bc:\n"
        "      44:db:95:bb:e3\n"
        "    Exponent: 65537 (0x10001)\n"
        "\n",
        print_of(req.get()));
}

// An EC request passes signature checking without errors. It prints only the algorithm name and
// key size, with no modulus or exponent lines.
TEST(RequestPrint, NonRsaKeyIsAcceptedAndPrintedBySize) {
    TempDir dir;
    ossl::PKeyPtr key = ec_key();
    ASSERT_TRUE(key);
    ossl::X509ReqPtr made = make_request("/C=EE/CN=Elliptic/Email=e@x", key.get(), key.get());
    const std::string path = dir.write("ec.req", pem_of(made.get()));
    ErrorSink sink;
    ossl::X509ReqPtr req = req_read(path, &sink);
    ASSERT_TRUE(req) << sink.text;
    EXPECT_EQ("", sink.text);
    EXPECT_EQ(
        "Subject: /C=EE/CN=Elliptic/Email=e@x\n"
        "Subject Public Key Info:\n"
        "  Public Key Algorithm: id-ecPublicKey\n"
        "  Public Key: (256 bit)\n"
        "\n",
        print_of(req.get()));
}

// A buffer from BIO_new_mem_buf is read-only, so writes to it fail, and req_print must report that
// as 0, as it must for a null BIO.
TEST(RequestPrint, FailedWriteReturnsZero) {
    ErrorSink sink;
    ossl::X509ReqPtr req = req_read(kRequests + "rsa512.req", &sink);
    ASSERT_TRUE(req);
    ossl::BioPtr read_only(BIO_new_mem_buf("x", 1));
    EXPECT_EQ(0, req_print(read_only.get(), req.get()));
    EXPECT_EQ(0, req_print(nullptr, req.get()));
}

}  // namespace
