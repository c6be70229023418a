// The crypto library's locks: 20 mutexes and the locking callback that the old
// library called around its shared state ("lock number n" in, "lock" or "unlock"
// out). OpenSSL 3 does its own locking and calls no such callback, so nothing
// registers it; the layer stays so the document's life cycle (locks made with the
// document, released at the end) is kept in one place and can be tested.
#pragma once

#include <mutex>

inline constexpr int kCryptoLockCount = 20;

// Mode bits of a locking call, as the library passed them.
inline constexpr int kCryptoLockMode = 1;
inline constexpr int kCryptoUnlockMode = 2;
inline constexpr int kCryptoReadMode = 4;
inline constexpr int kCryptoWriteMode = 8;

// Makes the 20 locks on the first call; later calls only count a further user.
// Every call must be paired with one crypto_locks_release.
void crypto_locks_setup();

// Drops one user; the last one destroys the locks. A call without a user is
// ignored. The locks must not be held when they are destroyed.
void crypto_locks_release();

// True while the locks exist.
bool crypto_locks_active();

// The locking callback: with kCryptoLockMode it waits, without time-out, for lock
// n; otherwise it releases lock n, which the calling thread must hold. A number
// outside 0..19, or a call while no locks exist, does nothing.
void crypto_locking_callback(int mode, int n, const char* file, int line);

// Lock n itself (for tests), or null when n is out of range or no locks exist.
std::mutex* crypto_lock_at(int n);
