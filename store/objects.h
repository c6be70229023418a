// Named cryptographic objects inside a configuration: RSA keys in "keys"
// (DER encrypted under the file's password, as hexadecimal), user certificates
// in "certs" and root certificates in "roots" (DER as hexadecimal), and the
// random seed that a CA file carries in "default"/"randseed".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/conf.h"
#include "store/ossl.h"

using NameList = std::vector<std::string>;

// 1 when text is an object name: letters, digits and underscore only, and not one
// of the section names "default", "keys", "certs", "roots". The empty text passes.
int object_name_valid(std::string_view text);

// The names of a section's entries in section order; an absent section is empty.
NameList object_names(const Configuration* conf, const char* section);

// 1 if the entry was there and is removed, else 0.
int object_delete(Configuration* conf, const char* section, const char* name);

// The stored text of the key of that name, or none.
const char* key_text(const Configuration* conf, const char* name);

// The decoded certificate, or none when absent or not a certificate.
ossl::X509Ptr cert_get(const Configuration* conf, const char* name);
ossl::X509Ptr root_get(const Configuration* conf, const char* name);

// 1 on success, 0 when encoding or storing fails. Replaces an object of that name.
int cert_put(Configuration* conf, const char* name, X509* cert);
int root_put(Configuration* conf, const char* name, X509* cert);

// Decodes one certificate from hexadecimal DER; none when it does not parse.
ossl::X509Ptr cert_from_hex(std::string_view text);

// The two directions of the key encoding. key_decode returns none on bad
// hexadecimal, an unknown cipher, a wrong password or a structure that is not an
// RSA private key. Every intermediate buffer is wiped.
ossl::PKeyPtr key_decode(const char* text, const char* password, const char* cipher);
std::string key_encode(EVP_PKEY* key, const char* password, const char* cipher);  // "" on failure

// Re-encrypts every key of "keys"; 1 when all were, 0 at the first failure (keys
// done before it keep their new encryption).
int keys_rekey(Configuration* conf, const char* old_password, const char* old_cipher,
               const char* new_password, const char* new_cipher);

// Seeds the random generator from "default"/"randseed"; returns the bytes given.
int randseed_restore(const Configuration* conf);
// Stores 1024 fresh random bytes as "default"/"randseed".
void randseed_save(Configuration* conf);

// Upper-case hexadecimal, two digits a byte.
std::string hex_encode(const unsigned char* bytes, size_t count);
// Decodes pairs of digits into out (room bytes). Fails (-1) when 2 * room is
// smaller than the text length, i.e. for an odd length; returns the bytes written.
// A digit stands for its value, any other character c for (c - 55) mod 16.
long hex_decode(std::string_view text, unsigned char* out, size_t room);

// Derives the cipher key and IV from a password: MD5, no salt, one iteration.
// Returns false when the cipher is unknown. key and iv must hold EVP_MAX_KEY_LENGTH
// and EVP_MAX_IV_LENGTH bytes.
bool password_derive(const EVP_CIPHER* cipher, const char* password, unsigned char* key,
                     unsigned char* iv);
