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

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/atomic_file.h"
#include "store/conf.h"
#include "store/error_sink.h"

inline constexpr size_t kSecureBlockSize = 4096;
inline constexpr size_t kSecureDigestSize = 16;
inline constexpr std::string_view kSecureCheckText =
    "The quick brown fox jumped over the lazy dog's back.";

// Reads (write 0) or writes (write 1) a secure configuration file.
// Reading returns a new configuration owned by the caller, or none on failure.
// Writing returns conf on success and none on failure; on success the file is
// replaced atomically (a PendingFile of mode 0600 beside it, synced and renamed over
// it); on failure the old file is untouched and nothing is left behind.
Configuration* secure_config_rw(Configuration* conf, int write, const std::string& path,
                                const char* password, const char* cipher, const char* digest,
                                ErrorSink* errors);

// The same two directions with owned results.
ConfigPtr secure_config_read(const std::string& path, const char* password, const char* cipher,
                             const char* digest, ErrorSink* errors);
bool secure_config_write(const Configuration& conf, const std::string& path, const char* password,
                         const char* cipher, const char* digest, ErrorSink* errors);

// Bytes handed on by the writers below, a piece at a time; false stops the writer.
using ByteSink = std::function<bool(const unsigned char* data, size_t size)>;

// Writes conf as the bytes of a secure file into out (for a caller that places the
// file itself). False when the cipher or digest is unknown (nothing handed on), the
// library fails, or out returns false.
bool secure_config_seal_to(const Configuration& conf, const char* password, const char* cipher,
                           const char* digest, const ByteSink& out);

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
