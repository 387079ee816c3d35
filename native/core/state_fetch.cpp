/*
 * Gets the application's state as text, either by two direct calls or by handing out a fetch id
 * and blocking until complete_fetch() brings the answer. The waiting thread, the registry and
 * FetchWaiters share each AsyncFetch, whose `done` flag ends the wait. Closing goes through
 * release_all(), which ends present waits and refuses new ones.
 */
#include "core/state_fetch.h"

#include <algorithm>

#include "capi/fetch_registry.h"

namespace mv {

namespace {

// A null answer leaves the result as it is. The caller's shared pointer keeps the fetch alive
// through the notification, even if the waiter has already left.
void finish(AsyncFetch &fetch, const std::string *answer)
{
    {
        std::lock_guard guard(fetch.lock);
        if (answer)
            fetch.result = *answer;
        fetch.done = true;
    }
    fetch.answered.notify_all();
}

} // namespace

bool FetchWaiters::enter(const std::shared_ptr<AsyncFetch> &fetch)
{
    std::lock_guard guard(lock_);
    if (closed_)
        return false;
    pending_.push_back(fetch);
    return true;
}

void FetchWaiters::leave(const std::shared_ptr<AsyncFetch> &fetch)
{
    std::lock_guard guard(lock_);
    pending_.erase(std::remove(pending_.begin(), pending_.end(), fetch), pending_.end());
}

void FetchWaiters::release_all()
{
    std::vector<std::shared_ptr<AsyncFetch>> waiting;
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        // Taken out under the lock and finished outside it, so lock_ is never held together with a
        // fetch's own lock. A later leave() finds nothing to erase.
        waiting.swap(pending_);
    }
    for (auto &fetch : waiting)
        finish(*fetch, nullptr);
}

std::string fetch_state_sync(mv_state_text_fn fn, uintptr_t user)
{
    int32_t length = fn(user, nullptr, 0);
    if (length < 0)
        return "{}";
    // One byte more than the text leaves room for a terminator: length 5 gives a buffer of 6, cut
    // back to 5 below.
    std::string buffer(static_cast<size_t>(length) + 1, '\0');
    int32_t written = fn(user, buffer.data(), buffer.size());
    // A state whose length changed between the two calls is dropped rather than returned cut.
    if (written != length)
        return "{}";
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

std::string fetch_state_async(FetchWaiters &waiters, mv_fetch_fn fn, uintptr_t user)
{
    auto fetch = std::make_shared<AsyncFetch>();
    // A closing device answers at once: nobody would wake a wait that starts now.
    if (!waiters.enter(fetch))
        return fetch->result;
    // Registered before fn runs, since the application may answer from inside the call; `done` is
    // then already set and the wait ends at once.
    uint64_t id = FetchRegistry::instance().add(fetch);
    std::string result;
    try {
        fn(user, id);
        std::unique_lock guard(fetch->lock);
        fetch->answered.wait(guard, [&] { return fetch->done; });
        result = fetch->result;
    } catch (...) {
        // Both entries are undone on this path too, or the registry and the waiters would keep a
        // fetch nobody waits for.
        FetchRegistry::instance().remove(id);
        waiters.leave(fetch);
        throw;
    }
    FetchRegistry::instance().remove(id);
    waiters.leave(fetch);
    return result;
}

StateProvider make_sync_provider(mv_state_text_fn fn, uintptr_t user)
{
    // An empty provider is what set_state_provider() rejects with 16002.
    if (!fn)
        return {};
    return [fn, user] { return fetch_state_sync(fn, user); };
}

StateProvider make_async_provider(FetchWaiters &waiters, mv_fetch_fn fn, uintptr_t user)
{
    if (!fn)
        return {};
    // Holds `waiters` by reference, so that object must outlive the provider.
    return [&waiters, fn, user] { return fetch_state_async(waiters, fn, user); };
}

int32_t complete_fetch(uint64_t fetch_id, std::string text)
{
    std::shared_ptr<AsyncFetch> fetch = FetchRegistry::instance().find(fetch_id);
    if (!fetch)
        return -1;
    finish(*fetch, &text);
    return 0;
}

} // namespace mv
