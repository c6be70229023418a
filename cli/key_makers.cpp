/*
 * Worker threads make the batch's keys while the issuing thread takes them in row order. Each
 * worker claims the next index under mutex_, generates outside the lock, then stores text, failure
 * and key_done under the lock and wakes done_, and wait() reads key_done under that same lock. The
 * destructor sets stop_, which the generation callback checks, and joins the threads.
 */
#include "cli/key_makers.h"

#include <openssl/err.h>

#include <algorithm>
#include <chrono>

#include "ca/new_user.h"
#include "cli/batch_report.h"
#include "commands/insert.h"
#include "store/error_sink.h"

KeyMakers::KeyMakers(std::vector<BatchUser>& users) : users_(users) {
    unsigned count = std::max(1u, std::thread::hardware_concurrency());
    // One thread per core, at least one, but never more than there are users; e.g. 8 cores and 3
    // users give 3 threads, and no users give none.
    count = static_cast<unsigned>(std::min<size_t>(count, users.size()));
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

KeyMakers::~KeyMakers() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    for (std::thread& thread : threads_) thread.join();
}

bool KeyMakers::wait(size_t i, const std::function<void()>& tick) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A stop answers at once, whether or not the next key is ready.
        if (InterruptGuard::signal()) return false;
        if (users_[i].key_done) break;
        done_.wait_for(lock, std::chrono::milliseconds(100));
        // tick runs unlocked so that workers can publish their keys meanwhile.
        lock.unlock();
        tick();
        lock.lock();
    }
    return true;
}

void KeyMakers::run() {
    for (;;) {
        size_t i;
        {
            std::lock_guard lock(mutex_);
            if (stop_ || next_ == users_.size()) return;
            i = next_++;
        }
        BatchUser& user = users_[i];
        bool stopped = false;
        std::string text = user_key_make(user.bits, user.request.password, [&](int, int) {
            if (!stop_ && !InterruptGuard::signal()) return true;
            stopped = true;
            return false;
        });
        std::string failure;
        if (text.empty()) {
            failure = library_errors_take();
            if (stopped) failure = kKeygenStoppedLine;
            if (failure.empty()) failure = "unable to generate RSA key\n";
        } else {
            ERR_clear_error();
        }
        std::lock_guard lock(mutex_);
        user.key_text = std::move(text);
        user.key_failure = std::move(failure);
        user.key_done = true;
        done_.notify_all();
    }
}
