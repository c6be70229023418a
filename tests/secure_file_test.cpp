/*
 * Tests the sealed-file format and the configuration files stored in it. secure_seal splits text
 * into blocks of at most 4096 bytes after a 32-byte header, and gives each block a 4-byte length
 * and a 16-byte digest. With a password, the framed bytes are then encrypted to a multiple of 8;
 * secure_unseal undoes both layers and must refuse any damage. Md5Chain is checked against the
 * library's MD5. The configuration tests write and read through secure_config_write,
 * secure_config_read and secure_config_rw, using a temporary directory and an ErrorSink, and count
 * directory syncs with and without a DirectorySyncScope.
 */
#include "store/secure_file.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <random>
#include <regex>

#include "fault_files.h"
#include "store/md5_chain.h"
#include "test_util.h"

namespace {

using testutil::fixture;
using testutil::read_file;
using testutil::TempDir;

// Password of every encrypted fixture: sealing with any other value would no longer reproduce the
// fixture bytes.
constexpr const char* kPass = "fixture-pass";

// A fixed nonce makes secure_seal deterministic, so its output can be compared byte for byte with
// the stored fixtures.
const unsigned char kNonce[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                  0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// Every fixture was sealed with cipher "des3" and digest "md5"; pass nullptr as the password for
// files that are framed but not encrypted.
std::optional<std::string> unseal(const std::string& bytes, const char* pass) {
    return secure_unseal(bytes, pass, "des3", "md5");
}

TEST(SecureMd5, MatchesTheLibraryOnOrdinaryInput) {
    // A fixed seed gives the same data on every run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    // The lengths sit around MD5's 64-byte blocks: 55 bytes leave room for the padding and length
    // in one block, 56 need another, and 119/120 repeat this one block later. 0 covers empty
    // input.
    for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 4096}) {
        std::string data(len, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        unsigned char ours[16], theirs[16];
        Md5Chain md;
        // Feed in uneven pieces to exercise the partial block.
        for (size_t pos = 0; pos < len; pos += 7)
            md.update(data.data() + pos, std::min<size_t>(7, len - pos));
        md.finish(ours);
        // n receives the digest length from EVP_Digest; only the 16 bytes in theirs are compared.
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), theirs, &n, EVP_md5(), nullptr);
        // The streamed length is reported so a mismatch names its case.
        EXPECT_EQ(0, memcmp(ours, theirs, 16)) << len;
    }
}

// Pairs a sealed fixture with its plaintext; a null password means the fixture is framed only.
struct FixtureCase {
    const char* file;
    const char* text;
    const char* password;
};
// 8192 is exactly two full 4096-byte blocks, and 8193 adds a one-byte third block. Each size
// appears framed only (.cfg) and encrypted (.enc).
const FixtureCase kFixtures[] = {
    {"secure/user.telvo", "secure/user.txt", kPass},
    {"secure/text-8192.cfg", "secure/text-8192.txt", nullptr},
    {"secure/text-8193.cfg", "secure/text-8193.txt", nullptr},
    {"secure/text-8192.enc", "secure/text-8192.txt", kPass},
    {"secure/text-8193.enc", "secure/text-8193.txt", kPass},
};

TEST(SecureFile, ReadsTheFixturesAndReproducesThemExactly) {
    for (const auto& c : kFixtures) {
        SCOPED_TRACE(c.file);
        std::string bytes = read_file(fixture(c.file));
        std::string text = read_file(fixture(c.text));
        auto got = unseal(bytes, c.password);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, text);
        // Sealing the known text with the fixture's password and kNonce must give the stored file
        // exactly, not merely something that unseals.
        auto sealed = secure_seal(text, c.password, "des3", "md5", kNonce);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(*sealed, bytes);
    }
}

TEST(SecureFile, BlocksAreCutAt4096Bytes) {
    // Header 32 bytes, then per block a length, the payload and a digest.
    struct {
        // Length of the text of 'q' characters to seal.
        size_t text;
        // Expected size after framing, without encryption.
        size_t framed;
        // Expected value of each block's length field, in file order.
        std::vector<uint32_t> lengths;
    } cases[] = {{0, 32, {}},
                 {1, 32 + 4 + 1 + 16, {1}},
                 {4096, 32 + 4 + 4096 + 16, {4096}},
                 {8192, 32 + 2 * (4 + 4096 + 16), {4096, 4096}},
                 {8193, 32 + 3 * 20 + 8193, {4096, 4096, 1}}};
    // Worked case: 8193 bytes make blocks of 4096, 4096 and 1, each costing 4 + 16 = 20 bytes, so
    // 32 + 60 + 8193 = 8285.
    for (const auto& c : cases) {
        auto framed = secure_seal(std::string(c.text, 'q'), nullptr, "des3", "md5", kNonce);
        ASSERT_TRUE(framed);
        ASSERT_EQ(framed->size(), c.framed) << c.text;
        // The first length field follows the 32-byte header. Each field is read in host byte
        // order, and pos then skips the length, the payload and the 16-byte digest.
        size_t pos = 32;
        for (uint32_t len : c.lengths) {
            uint32_t got;
            memcpy(&got, framed->data() + pos, 4);
            EXPECT_EQ(got, len);
            pos += 4 + len + 16;
        }
        EXPECT_EQ(unseal(*framed, nullptr), std::string(c.text, 'q'));
        // No nonce is passed here, so only the size and the round trip are checked, not the exact
        // bytes.
        auto enc = secure_seal(std::string(c.text, 'q'), kPass, "des3", "md5");
        ASSERT_TRUE(enc);
        EXPECT_EQ(enc->size() % 8, 0u);
        // Encryption always adds 1 to 8 bytes up to the next multiple of 8: framed 53 gives (6 +
        // 1) * 8 = 56, and an already aligned 32 grows to 40.
        EXPECT_EQ(enc->size(), (c.framed / 8 + 1) * 8);
        EXPECT_EQ(unseal(*enc, kPass), std::string(c.text, 'q'));
    }
}

TEST(SecureFile, EveryDamagedFileIsRefused) {
    const std::string plain = read_file(fixture("secure/text-8193.cfg"));
    const std::string enc = read_file(fixture("secure/text-8193.enc"));
    // The undamaged file must read, so each refusal below comes from the damage alone.
    ASSERT_TRUE(unseal(plain, nullptr));

    // Any changed byte of the framing, with or without the encryption layer.
    for (size_t i = 0; i < plain.size(); ++i) {
        std::string bad = plain;
        // Flipping the low bit reaches every byte of the header, the lengths, the payloads and the
        // digests.
        bad[i] ^= 0x01;
        ASSERT_FALSE(unseal(bad, nullptr)) << "byte " << i;
    }
    // Only every third byte of the encrypted file is flipped.
    for (size_t i = 0; i < enc.size(); i += 3) {
        std::string bad = enc;
        bad[i] ^= 0x40;
        ASSERT_FALSE(unseal(bad, kPass)) << "byte " << i;
    }
    // Every truncation. Without the encryption layer a cut exactly between two
    // blocks leaves a well-formed shorter file, which the format cannot tell.
    for (size_t n = 0; n < plain.size(); ++n) {
        // These cuts are skipped: 32 (header only) and each 32 + k * 4116 after a whole block. For
        // the 8285-byte file that means 32, 4148 and 8264.
        if (n >= 32 && (n - 32) % (4 + 4096 + 16) == 0) continue;
        ASSERT_FALSE(unseal(plain.substr(0, n), nullptr)) << n;
    }
    // Encrypted cuts are tried only at multiples of 8, the size the encrypted file always has.
    for (size_t n = 0; n < enc.size(); n += 8) ASSERT_FALSE(unseal(enc.substr(0, n), kPass)) << n;
    // Data after the last block.
    EXPECT_FALSE(unseal(plain + "x", nullptr));

    // Two full blocks exchanged.
    const std::string two = read_file(fixture("secure/text-8192.cfg"));
    const size_t block = 4 + 4096 + 16;
    // Each exchanged block keeps a valid length and digest of its own, so refusal requires the
    // format to tie a block to its position.
    std::string swapped = two.substr(0, 32) + two.substr(32 + block, block) + two.substr(32, block);
    EXPECT_FALSE(unseal(swapped, nullptr));

    // Length fields that no writer produces.
    for (uint32_t len : {0u, 4097u, 0xffffffffu}) {
        std::string bad = plain;
        // This overwrites the first block's length: 0, one more than the 4096 maximum, and the
        // largest 32-bit value.
        memcpy(bad.data() + 32, &len, 4);
        EXPECT_FALSE(unseal(bad, nullptr)) << len;
    }
    // A wrong or empty password must fail rather than yield garbage text.
    EXPECT_FALSE(unseal(enc, "wrong-pass"));
    EXPECT_FALSE(unseal(enc, ""));
}

class SecureConfigRw : public ::testing::Test {
  protected:
    TempDir dir;
    ErrorSink errors;

    // Builds a configuration with the one key "a" in section "s", set to value.
    ConfigPtr sample(const std::string& value = "1") {
        auto conf = CONF_new();
        PUT_STRING(conf.get(), "s", "a", value.c_str());
        return conf;
    }
};

TEST_F(SecureConfigRw, WritesAtomicallyAndReadsBack) {
    std::string path = dir.path("x.ca");
    auto conf = sample();
    // A nonzero second argument makes secure_config_rw write, and on success it returns the
    // configuration it was given.
    ASSERT_EQ(secure_config_rw(conf.get(), 1, path, kPass, "des3", "md5", &errors), conf.get());
    auto conf2 = sample("2");
    ASSERT_TRUE(secure_config_write(*conf2, path, kPass, "des3", "md5", &errors));
    // Replacement leaves neither a temporary copy nor a backup of the old file.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(path + ".old"));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // With a null configuration and 0, it reads into a new Configuration that the caller owns.
    std::unique_ptr<Configuration> back(
        secure_config_rw(nullptr, 0, path, kPass, "des3", "md5", &errors));
    ASSERT_TRUE(back);
    EXPECT_STREQ(CONF_value(back.get(), "s", "a"), "2");
    EXPECT_EQ(sink_text(errors), "");

    // Reading into a given configuration adds to it.
    auto target = CONF_new();
    PUT_STRING(target.get(), "t", "b", "kept");
    // Reading into an existing configuration merges into it: the key "t"/"b" survives beside the
    // loaded "s"/"a".
    EXPECT_EQ(secure_config_rw(target.get(), 0, path, kPass, "des3", "md5", &errors), target.get());
    EXPECT_STREQ(CONF_value(target.get(), "t", "b"), "kept");
    EXPECT_STREQ(CONF_value(target.get(), "s", "a"), "2");
}

// Each replacement syncs its directory at once; inside a scope each directory is
// synced once, when the scope ends or is told to, and the files are complete all along.
TEST_F(SecureConfigRw, DirectorySyncsAreGatheredInAScope) {
    std::filesystem::create_directory(dir.path("sub"));
    const std::string a = dir.path("a.ca"), b = dir.path("b.crt"), c = dir.path("sub/c.crt");
    auto conf = sample();
    long long before = secure_file_directory_syncs();
    ASSERT_TRUE(secure_config_write(*conf, a, kPass, "des3", "md5", &errors));
    ASSERT_TRUE(replace_file_contents(b, "one", 0644));
    // Outside any scope, each of the two writes syncs its directory once.
    EXPECT_EQ(secure_file_directory_syncs() - before, 2);

    before = secure_file_directory_syncs();
    {
        DirectorySyncScope scope;
        ASSERT_TRUE(secure_config_write(*conf, a, kPass, "des3", "md5", &errors));
        ASSERT_TRUE(replace_file_contents(b, "two", 0644));
        ASSERT_TRUE(replace_file_contents(c, "three", 0644));
        {
            DirectorySyncScope inner;  // gathers its own, and gives them back at its end
            ASSERT_TRUE(replace_file_contents(b, "four", 0644));
        }
        // So far only the inner scope has synced, once, for b's directory at its end. The outer
        // scope still holds the top directory and "sub".
        EXPECT_EQ(secure_file_directory_syncs() - before, 1);
        // The contents are already in place before the outer scope has synced any directory.
        EXPECT_EQ(testutil::read_file(b), "four");
        EXPECT_EQ(testutil::read_file(c), "three");
        EXPECT_FALSE(std::filesystem::exists(b + ".tmp"));
        scope.sync();
        // sync() syncs the two directories it gathered: 1 + 2 = 3.
        EXPECT_EQ(secure_file_directory_syncs() - before, 3);  // the two directories
        ASSERT_TRUE(replace_file_contents(c, "five", 0644));
        // c's directory is gathered again after sync() and stays pending until the scope ends,
        // which brings the count to 4.
        EXPECT_EQ(secure_file_directory_syncs() - before, 3);
    }
    EXPECT_EQ(secure_file_directory_syncs() - before, 4);
    ASSERT_TRUE(replace_file_contents(c, "six", 0644));  // no scope any more
    EXPECT_EQ(secure_file_directory_syncs() - before, 5);
}

TEST_F(SecureConfigRw, ReadFailuresAreReportedWithThePath) {
    std::string path = dir.path("x.ca");
    ASSERT_TRUE(secure_config_write(*sample(), path, kPass, "des3", "md5", &errors));
    EXPECT_FALSE(secure_config_read(path, "other", "des3", "md5", &errors));
    EXPECT_EQ(sink_text(errors), "Unable to read secure config file " + path + "\n");
    sink_reset(errors);
    EXPECT_FALSE(secure_config_read(dir.path("missing.ca"), kPass, "des3", "md5", &errors));
    // A missing file fails when the file name is set, and that message does not name the path.
    EXPECT_EQ(sink_text(errors), "Unable to set filename\n");
    sink_reset(errors);
    EXPECT_FALSE(secure_config_read(path, kPass, "rot13", "md5", &errors));
    EXPECT_EQ(sink_text(errors), "Unsupported cipher rot13\n");
    sink_reset(errors);
    EXPECT_FALSE(secure_config_read(path, kPass, "des3", "nodigest", &errors));
    EXPECT_EQ(sink_text(errors), "Unsupported digestname nodigest\n");
}

TEST_F(SecureConfigRw, UnknownNamesLeaveNothingBehind) {
    std::string path = dir.path("x.ca");
    ASSERT_TRUE(secure_config_write(*sample(), path, kPass, "des3", "md5", &errors));
    std::string before = read_file(path);
    // The unknown cipher is refused before anything is written, so the old file and the directory
    // stay as they were.
    EXPECT_FALSE(secure_config_write(*sample("2"), path, kPass, "nocipher", "md5", &errors));
    EXPECT_EQ(sink_text(errors), "Unsupported cipher nocipher\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_EQ(read_file(path), before);
}

TEST_F(SecureConfigRw, AFailingWriteKeepsTheOldFileAtEveryPoint) {
    std::string path = dir.path("x.ca");
    ASSERT_TRUE(secure_config_write(*sample(), path, kPass, "des3", "md5", &errors));
    const std::string before = read_file(path);
    auto bigger = sample(std::string(9000, 'b'));
    // full is the size of the complete sealed file, so every limit below it cuts the write short.
    size_t full = secure_seal(CONF_save(*bigger), kPass, "des3", "md5")->size();
    // Limits go from 0 up to just under full in steps of 97, so the cut falls at many points of
    // the temporary file.
    for (long long limit = 0; limit < static_cast<long long>(full); limit += 97) {
        sink_reset(errors);
        testfs::FaultFiles files;
        // Kept in an optional so the UseFiles scope can end before the checks read the real files.
        std::optional<testfs::UseFiles> use(std::in_place, files);
        files.limit_writes(limit);
        bool ok = secure_config_write(*bigger, path, kPass, "des3", "md5", &errors);
        use.reset();
        // The regular expression takes the temporary name (x.ca.tmp. plus 12 letters or digits).
        // The back-reference requires the second line to name the same file.
        ASSERT_FALSE(ok) << limit;
        // The reason, then the line naming the temporary file.
        ASSERT_TRUE(std::regex_match(
            std::string(sink_text(errors)),
            std::regex("cannot write (.*/x\\.ca\\.tmp\\.[A-Za-z0-9]{12}): No space left on "
                       "device\nUnable to write secure config file \\1\n")))
            << sink_text(errors);
        ASSERT_EQ(read_file(path), before);
        // Nothing but the file itself stays behind.
        ASSERT_EQ(std::distance(std::filesystem::directory_iterator(dir.dir()),
                                std::filesystem::directory_iterator()),
                  1);
    }
    // Without a write limit the same write succeeds, so the failures above came from the limit
    // alone.
    EXPECT_TRUE(secure_config_write(*bigger, path, kPass, "des3", "md5", &errors));
}

TEST_F(SecureConfigRw, AnUnwritableDirectoryIsReported) {
    std::string path = dir.path("nosuchdir/x.ca");
    EXPECT_FALSE(secure_config_write(*sample(), path, kPass, "des3", "md5", &errors));
    // The first line names the directory in which no file could be created, followed by the
    // system's error text.
    EXPECT_EQ(sink_text(errors), "cannot create a file in " + dir.path("nosuchdir") +
                                     ": No such file or directory\nUnable to set filename\n");
}

TEST_F(SecureConfigRw, AnEmptyConfigurationIsTheHeaderAlone) {
    std::string path = dir.path("empty.telvo");
    // Written without a password, an empty configuration is the 32-byte header with no blocks.
    ASSERT_TRUE(secure_config_write(*CONF_new(), path, nullptr, "des3", "md5", &errors));
    EXPECT_EQ(read_file(path).size(), 32u);
    auto back = secure_config_read(path, nullptr, "des3", "md5", &errors);
    ASSERT_TRUE(back);
    // Read back, it saves as the default section header alone.
    EXPECT_EQ(CONF_save(*back), "[ default ]\n\n");
}

}  // namespace
