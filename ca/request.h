// PKCS #10 certificate requests brought by users who made their own key pair: reading
// and verifying a request file, and the short description shown before certifying.
#pragma once

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>

#include "store/error_sink.h"
#include "store/ossl.h"

// Request files larger than this are refused unread; a request with a few
// certificates before it stays far below.
inline constexpr size_t kMaxRequestFileBytes = 1 << 20;

// Reads the first PEM request block ("CERTIFICATE REQUEST" or "NEW CERTIFICATE
// REQUEST") of the file at `path`, skipping blocks with other labels before it, and
// verifies its self-signature with its own public key (any key type the library can
// verify). Returns the request, owned by the caller; on failure writes the reason to
// `sink` and returns null:
//   "Error reading certificate request in <path>\n"  file not readable or too large,
//       no request block, or the block does not decode (encrypted blocks are refused
//       without asking for a password)
//   "The certificate request appears to corrupted\n" + "It does not contain a public key\n"
//   "error unpacking public key\n"
//   "Signature verification problems.\n"                  verification could not be done
//   "Signature did not match the certificate request.\n"  the signature is wrong
ossl::X509ReqPtr req_read(const std::string& path, ErrorSink* sink);

// Appends the description of `req` to `out`: the subject in one-line form, the key's
// algorithm and, for an RSA key, its size, modulus and exponent; for any other key
// one line "  Public Key: (N bit)". The whole text is written at once. Returns 1 on
// success, 0 when writing to `out` failed or the request carries no usable public key
// (then nothing is written). Reports nothing.
int req_print(BIO* out, X509_REQ* req);
