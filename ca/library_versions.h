// The versions of the libraries the authority rests on, for the About box: the one the
// program runs with.
#pragma once

#include <string>

// "OpenSSL 3.0.x <date>" as the loaded libcrypto reports it.
std::string crypto_library_version();
// "Berkeley DB 5.3.28": the version of the loaded library.
std::string database_library_version();
