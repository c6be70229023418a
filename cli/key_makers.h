// The keys of a batch of users, made on every core while the users are issued one by
// one in row order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/user_rows.h"

// Makes the users' keys (each under its request's password, of its bits) in row order
// as far as the threads allow, filling key_done, key_text and key_failure. A stop (an
// interrupt seen by InterruptGuard, or the makers going) ends every generation at its
// next step. users must outlive the makers and keep its size; the issuing thread reads
// a user's key fields only after wait() for it returned true.
class KeyMakers {
  public:
    explicit KeyMakers(std::vector<BatchUser>& users);
    ~KeyMakers();  // stops the generations and joins the threads
    KeyMakers(const KeyMakers&) = delete;
    KeyMakers& operator=(const KeyMakers&) = delete;

    // Waits for user i's key; false when the batch was interrupted meanwhile. tick is
    // called now and then while waiting.
    bool wait(size_t i, const std::function<void()>& tick);

  private:
    void run();

    std::vector<BatchUser>& users_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::atomic<bool> stop_{false};
    size_t next_ = 0;
    std::vector<std::thread> threads_;
};
