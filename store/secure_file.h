// The secure configuration file: the text form of a configuration, cut into
// digest-chained blocks, the whole encrypted under a key derived from a password.
//
// Byte layout (the encryption layer is left out when there is no password):
//
//   ciphertext = des3-CBC(key, iv, framing) with PKCS #5 padding
//   key || iv  = D1 || D2 || ...,  D1 = MD5(pw), Di+1 = MD5(Di || pw)
//   framing    = nonce[16] check[16] { len[4, little-endian] payload[len] digest[16] }*
//
// One MD5 state runs over the whole file: its chaining words start as the nonce,
// the check digest covers the well-known sentence below, and each block digest
// covers that block's payload. Finalising does not reinitialise the state, so each
// digest depends on the nonce and on every block before it. Every block but the
// last carries 4096 payload bytes; an empty text is the header alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/conf.h"
#include "store/error_sink.h"

inline constexpr size_t kSecureBlockSize = 4096;
inline constexpr size_t kSecureDigestSize = 16;
inline constexpr std::string_view kSecureCheckText =
    "The quick brown fox jumped over the lazy dog's back.";

// Reads (write 0) or writes (write 1) a secure configuration file.
// Reading returns a new configuration owned by the caller, or none on failure.
// Writing returns conf on success and none on failure; on success the file is
// replaced atomically (write and sync path.tmp, keep path.old until the new file
// is in place); on failure the old file is untouched and nothing is left behind.
Configuration* secure_config_rw(Configuration* conf, int write, const std::string& path,
                                const char* password, const char* cipher, const char* digest,
                                ErrorSink* errors);

// The same two directions with owned results.
ConfigPtr secure_config_read(const std::string& path, const char* password, const char* cipher,
                             const char* digest, ErrorSink* errors);
bool secure_config_write(const Configuration& conf, const std::string& path,
                         const char* password, const char* cipher, const char* digest,
                         ErrorSink* errors);

// The layers on bytes in memory. A nonce of kSecureDigestSize bytes may be given
// (tests reproduce files exactly with it); otherwise it is drawn at random.
// Failures return none and leave their reason on the library's error queue.
std::optional<std::string> secure_seal(std::string_view text, const char* password,
                                       const char* cipher, const char* digest,
                                       const unsigned char* nonce = nullptr);
// Verifies and unwraps a whole file's bytes. Returns none on a wrong password, a
// digest mismatch, bad padding, a bad block length or a stream cut inside a block.
std::optional<std::string> secure_unseal(std::string_view file_bytes, const char* password,
                                         const char* cipher, const char* digest);

// Writes bytes to path through the replacement protocol (tmp, sync, rename).
// mode is the permission of a newly created file. Returns false, with the
// temporary file removed and the old file untouched, when it cannot.
bool replace_file_contents(const std::string& path, std::string_view bytes, unsigned mode);

// Gathers the directory syncs of the file replacements made on this thread while it
// lives: each replaced file's directory is synced once, when the scope ends or at
// sync(), instead of right after each rename. A command that replaces several files
// in one directory pays for one directory sync instead of one each. Until then a
// crash may lose the latest of the renames, never a file's content: every file is
// synced before its rename, so a name stands for a complete old or new file.
class DirectorySyncScope {
  public:
    DirectorySyncScope();
    ~DirectorySyncScope();
    DirectorySyncScope(const DirectorySyncScope&) = delete;
    DirectorySyncScope& operator=(const DirectorySyncScope&) = delete;

    // Syncs the directories gathered so far.
    void sync();

  private:
    friend void sync_directory(const std::string& directory);
    std::vector<std::string> directories_;
    DirectorySyncScope* outer_;
};

// Makes the renames in a directory durable: syncs it now, or leaves it to this
// thread's DirectorySyncScope when one is alive.
void sync_directory(const std::string& directory);

// Test hook: the number of directory syncs this process has made.
long long secure_file_directory_syncs();

// Test hook: when set, writes to the temporary file fail once this many bytes
// have been written in total (simulates a full disk). Negative: no limit.
void secure_file_set_write_limit(long long bytes);
