/*
 * Keeps one set of crypto locks shared by every user: setup and release count users under g_guard,
 * and the callback finds its lock through crypto_lock_at before locking or unlocking it.
 */
#include "ca/locks.h"

#include <array>
#include <memory>

namespace {

struct LockSet {
    std::array<std::mutex, kCryptoLockCount> locks;
};

// Guards the set's creation and counting, not the 20 locks themselves.
std::mutex g_guard;
std::unique_ptr<LockSet> g_set;
int g_users = 0;

}  // namespace

void crypto_locks_setup() {
    std::lock_guard<std::mutex> hold(g_guard);
    // Post-increment: only the call that finds no users makes the set; a second setup moves the
    // count from 1 to 2 and keeps the set.
    if (g_users++ == 0) g_set = std::make_unique<LockSet>();
}

void crypto_locks_release() {
    std::lock_guard<std::mutex> hold(g_guard);
    if (g_users == 0) return;
    if (--g_users == 0) g_set.reset();
}

bool crypto_locks_active() {
    std::lock_guard<std::mutex> hold(g_guard);
    return g_set != nullptr;
}

std::mutex* crypto_lock_at(int n) {
    std::lock_guard<std::mutex> hold(g_guard);
    if (!g_set || n < 0 || n >= kCryptoLockCount) return nullptr;
    return &g_set->locks[static_cast<size_t>(n)];
}

void crypto_locking_callback(int mode, int n, const char*, int) {
    std::mutex* lock = crypto_lock_at(n);
    if (!lock) return;
    if (mode & kCryptoLockMode)
        lock->lock();
    else
        lock->unlock();
}
