// The bridge through which a library thread asks the application for its state and waits for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/callbacks.h"

namespace mv {

// One pending asynchronous fetch, shared by the waiting thread and the fetch registry.
struct AsyncFetch {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    std::string result = "{}";
};

// The asynchronous fetches of one device that are waiting, so that closing the device can end them.
class FetchWaiters {
public:
    // False once the device is closing: the fetch must not wait.
    bool enter(const std::shared_ptr<AsyncFetch> &fetch);
    void leave(const std::shared_ptr<AsyncFetch> &fetch);
    // Ends every waiting fetch with the answer it has ("{}" when none came) and refuses later waits.
    void release_all();

private:
    std::mutex lock_;
    bool closed_ = false;
    std::vector<std::shared_ptr<AsyncFetch>> pending_;
};

// The application answers like a text-out export with the roles exchanged: length first, then the text.
std::string fetch_state_sync(mv_state_text_fn fn, uintptr_t user);
// Calls fn with a new fetch id and waits until mv_core_fetch_complete answers it, or the device closes.
std::string fetch_state_async(FetchWaiters &waiters, mv_fetch_fn fn, uintptr_t user);

StateProvider make_sync_provider(mv_state_text_fn fn, uintptr_t user);
StateProvider make_async_provider(FetchWaiters &waiters, mv_fetch_fn fn, uintptr_t user);

// Stores an answer: 0, or -1 when no fetch with that id is pending.
int32_t complete_fetch(uint64_t fetch_id, std::string text);

} // namespace mv
