// The text of a certificate, as the library's X509_print writes it.
#pragma once

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <optional>
#include <string_view>

// Writes the certificate's text to out; returns 1 on success, 0 on failure.
int cert_print(BIO* out, X509* cert);

// The bit string of an rsaEncryption public key (the key's RSAPublicKey DER); none for
// any other kind of key, or when there is no key.
std::optional<std::basic_string_view<unsigned char>> rsa_public_key_bits(X509_PUBKEY* key);
