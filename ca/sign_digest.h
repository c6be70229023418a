// The digest an authority signs with. MD5 is what the Telvo programs of this
// generation read, so it stays the default; SHA-256 is the choice of a CA whose
// users' programs read it, since MD5 lets a determined attacker make a certificate
// request whose signed certificate collides with a rogue one.
#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string_view>

#include "store/conf.h"

enum class SignDigest { kMd5, kSha256 };

// "md5" or "sha256".
const char* sign_digest_name(SignDigest digest);
// One of those names (any case); none for anything else.
std::optional<SignDigest> sign_digest_parse(std::string_view name);
const EVP_MD* sign_digest_md(SignDigest digest);

// The CA file's choice: the user default "digest", MD5 when absent. None when the
// stored text names no digest this program signs with.
std::optional<SignDigest> ca_sign_digest(const Configuration& ca);
// Stores the choice in the CA's configuration; MD5 is stored as no entry at all, so a
// CA of the default kind holds exactly what it always held. False on failure.
bool ca_sign_digest_store(Configuration& ca, SignDigest digest);
