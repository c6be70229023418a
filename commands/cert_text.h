// The text of a certificate, exactly as the library's X509_print writes it.
#pragma once

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <optional>
#include <string_view>

// Writes the certificate's text to out; returns 1 on success, 0 on failure.
//
// For an RSA key (rsaEncryption with a plain DER modulus and exponent) the public key
// lines are written here from the certificate's own bytes. The library would first
// build an encoder context for the key, and in a process that issues one certificate
// that costs more than the signature. Every other certificate goes to X509_print.
int cert_print(BIO* out, X509* cert);

// The bit string of an rsaEncryption public key (the key's RSAPublicKey DER); none for
// any other kind of key, or when there is no key.
std::optional<std::basic_string_view<unsigned char>> rsa_public_key_bits(X509_PUBKEY* key);
