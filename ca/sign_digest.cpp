/*
 * Maps the signing digest between its enum, its stored name and the library's digest. It reads and
 * writes the choice in the CA's user defaults, where MD5 is kept as an absent or empty entry.
 */
#include "ca/sign_digest.h"

#include <strings.h>

#include <cctype>
#include <string>

#include "forms/user_defaults.h"

namespace {

constexpr const char* kDigestKey = "digest";

bool same_ignoring_case(std::string_view a, std::string_view b) {
    // Sizes are compared first, so "md" never matches "md5"; the length bound also keeps the
    // comparison within string_views that need not end in NUL.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const char* sign_digest_name(SignDigest digest) {
    return digest == SignDigest::kSha256 ? "sha256" : "md5";
}

std::optional<SignDigest> sign_digest_parse(std::string_view name) {
    if (same_ignoring_case(name, "md5")) return SignDigest::kMd5;
    if (same_ignoring_case(name, "sha256")) return SignDigest::kSha256;
    return std::nullopt;
}

const EVP_MD* sign_digest_md(SignDigest digest) {
    return digest == SignDigest::kSha256 ? EVP_sha256() : EVP_md5();
}

std::optional<SignDigest> ca_sign_digest(const Configuration& ca) {
    const Configuration::Section* section = ca.find_section(kUserDefaultsSection);
    if (!section) return SignDigest::kMd5;
    auto it = section->index.find(kDigestKey);
    if (it == section->index.end() || it->second->value.empty()) return SignDigest::kMd5;
    // Unknown text such as "sha1" gives none rather than MD5, so the caller can refuse it.
    return sign_digest_parse(it->second->value);
}

bool ca_sign_digest_store(Configuration& ca, SignDigest digest) {
    if (digest == SignDigest::kMd5) {
        // Deleting instead of writing "md5" leaves a default CA's configuration unchanged; the
        // delete's result is not checked, so this branch returns true every time.
        CONF_delete(&ca, kUserDefaultsSection, kDigestKey);
        return true;
    }
    return PUT_STRING(&ca, kUserDefaultsSection, kDigestKey, sign_digest_name(digest)) == 0;
}
