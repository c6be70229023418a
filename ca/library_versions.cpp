#include "ca/library_versions.h"

#include <openssl/crypto.h>

#include <string>

#include "ca/db_hooks.h"

std::string crypto_library_version() {
    return OpenSSL_version(OPENSSL_VERSION);
}

std::string database_library_version() {
    // The library's own text carries a release date after a colon; the numbers alone
    // read better beside the other versions.
    int major = 0, minor = 0, patch = 0;
    dbjournal::library_version(&major, &minor, &patch);
    return "Berkeley DB " + std::to_string(major) + "." + std::to_string(minor) + "." +
           std::to_string(patch);
}
