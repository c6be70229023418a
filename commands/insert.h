// The engine commands that add objects: insert a certificate, session or partner;
// generate an RSA key; write a PKCS #10 certificate request for a stored key.
#pragma once

#include <openssl/x509.h>

#include "commands/command_block.h"
#include "store/conf.h"
#include "store/error_sink.h"
#include "store/ossl.h"

// The three commands; reached through run_command, which has already checked that a
// configuration is open and that session.name is a valid object name. Each returns 1
// or 0 and writes at most one line to block.errors. insert and generate set
// `modified` once they reach their store operation, whatever its outcome.
int insert_command(CommandBlock& block);
int generate_command(CommandBlock& block);
// A failed request leaves neither an empty nor a partly written file at -O: the
// request goes to a temporary file beside it that replaces -O only when complete.
int request_command(CommandBlock& block);

// Reads one certificate from `file` (none: "input file name (-I) is missing"), PEM
// first, then DER from the start. The library errors of a failed PEM attempt are
// dropped; those of a failed DER attempt stay queued. Returns the certificate owned
// by the caller, or none with one line in `errors`.
ossl::X509Ptr read_cert_file(ErrorSink* errors, const char* file);

// Line of a key generation that its progress callback stopped.
inline constexpr const char* kKeygenStoppedLine = "key generation was stopped\n";

// progress, noting in stopped whether it asked the generation to stop.
ProgressCallback watch_stop(const ProgressCallback& progress, bool& stopped);

// An RSA key of `bits` (0 or less: 512) with public exponent 65537, calling
// `progress` (may be empty) at each generator event; none when it fails (below 384
// bits without touching the library; otherwise the library's reason stays queued) or
// when progress asked it to stop. Safe to call on several threads at once.
ossl::PKeyPtr key_make(int bits, const ProgressCallback& progress);

// Generates an RSA key of `bits` (0 or less: 512) with public exponent 65537, calling
// `progress` (may be empty) at each generator event, and stores it in "keys" under
// `name`, encrypted under password and cipher, replacing a key of that name.
// Returns 1 when stored. Fails below 384 bits without touching the library; the
// library itself refuses fewer than 512 bits and leaves its reason queued. Writes no
// error line. A null password fails: keys are never stored unencrypted.
int key_generate(Configuration* conf, const char* name, int bits, const char* password,
                 const char* cipher, const ProgressCallback& progress);

// Decodes the key `name` with password and cipher and builds a request for it with
// the given subject. Returns none when the key is missing or does not decode, or the
// request cannot be built. The decrypted key is released before returning.
ossl::X509ReqPtr key_request(const Configuration* conf, const char* name, const X509_NAME* subject,
                             const char* password, const char* cipher);

// Builds a PKCS #10 request: version 0, a copy of `subject`, the RSA public key of
// `key`, no attributes, signed with `key` by MD5 with RSA. Returns none on failure
// (reason on the library's queue).
ossl::X509ReqPtr request_build(EVP_PKEY* key, const X509_NAME* subject);
