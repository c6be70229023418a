#include "cli/made_up_password.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "store/ossl.h"

std::optional<std::string> made_up_password() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;
    std::string password;
    password.reserve(kMadeUpPasswordLength);  // grown in place: no copy left behind
    unsigned char bytes[64];
    while (password.size() < kMadeUpPasswordLength) {
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            OPENSSL_cleanse(bytes, sizeof bytes);
            wipe_string(password);
            return std::nullopt;
        }
        for (unsigned char b : bytes) {
            // Bytes above the last whole multiple would favour the first letters.
            if (b >= 256 / kAlphabetSize * kAlphabetSize) continue;
            password += kAlphabet[b % kAlphabetSize];
            if (password.size() == kMadeUpPasswordLength) break;
        }
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    return std::optional<std::string>(std::move(password));  // the buffer moves, no copy
}
