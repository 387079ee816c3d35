/*
 * Keeps up to 20 timers in a slot table and turns each expiry into a post_task call, so callbacks
 * run on the worker queue and not inside timer_loop. The methods that change the table do so under
 * timer_lock, bump timer_changes and then notify timer_wake, which makes the loop work out its
 * next wait afresh. Once clear_timers has closed the table, additions are refused and the loop
 * returns.
 */
#include <chrono>
#include <optional>
#include <vector>

#include "core/device.h"
#include "core/device_core.h"

namespace mv {

// Returns the new id, or 0 when an argument is rejected, the table is closed or no slot is free.
int32_t MorvaneDevice::add_timer(uint32_t interval, int32_t repeat, VoidCallback callback)
{
    if (interval == 0 || interval > kMaxTimerInterval || !callback)
        return 0;
    Core &c = *core_;
    int32_t id = 0;
    {
        std::lock_guard guard(c.timer_lock);
        if (c.timers_closed)
            return 0;
        for (auto &slot : c.timers) {
            if (slot)
                continue;
            auto timer = std::make_unique<DeviceTimer>();
            timer->id = ++c.next_timer_id;
            timer->interval = interval;
            // The loop counts a positive repeat down and frees the slot at 0; zero or a negative
            // value is never decremented, so the timer keeps firing.
            timer->repeat = repeat;
            timer->callback = std::move(callback);
            timer->due = static_cast<int64_t>(uptime_ms()) + interval;
            id = timer->id;
            slot = std::move(timer);
            ++c.timer_changes;
            break;
        }
    }
    if (id != 0)
        c.timer_wake.notify_all();
    return id;
}

int32_t MorvaneDevice::set_timer_paused(int32_t id, bool paused)
{
    Core &c = *core_;
    {
        std::lock_guard guard(c.timer_lock);
        DeviceTimer *found = nullptr;
        for (auto &slot : c.timers) {
            if (slot && slot->id == id)
                found = slot.get();
        }
        if (!found)
            return 17003;
        if (found->paused != paused) {
            found->paused = paused;
            // Resuming starts a full interval: the old due time may have passed during the pause
            // and would fire at once.
            if (!paused)
                found->due = static_cast<int64_t>(uptime_ms()) + found->interval;
        }
        ++c.timer_changes;
    }
    c.timer_wake.notify_all();
    return 0;
}

int32_t MorvaneDevice::remove_timer(int32_t id)
{
    Core &c = *core_;
    // Declared outside the locked block, so the timer and its callback are destroyed after the
    // lock is released. A firing already posted still runs.
    std::unique_ptr<DeviceTimer> removed;
    {
        std::lock_guard guard(c.timer_lock);
        for (auto &slot : c.timers) {
            if (slot && slot->id == id)
                removed = std::move(slot);
        }
        if (!removed)
            return 17003;
        ++c.timer_changes;
    }
    c.timer_wake.notify_all();
    return 0;
}

void MorvaneDevice::wake_timers()
{
    Core &c = *core_;
    {
        std::lock_guard guard(c.timer_lock);
        ++c.timer_changes;
    }
    c.timer_wake.notify_all();
}

void MorvaneDevice::timer_loop()
{
    Core &c = *core_;
    std::unique_lock guard(c.timer_lock);
    for (;;) {
        if (c.timers_closed)
            return;
        // Read under the lock: a change made while the lock is released for posting makes the
        // predicate below true, so its notification is not missed.
        const uint64_t changes = c.timer_changes;
        const int64_t now = uptime_ms();
        std::optional<int64_t> wait;
        std::vector<VoidCallback> due;
        for (auto &slot : c.timers) {
            if (!slot || slot->paused)
                continue;
            // Differences of the low 32 bits: intervals hold up to 2^31 - 1 ms.
            auto diff = static_cast<int32_t>(static_cast<uint32_t>(slot->due) - static_cast<uint32_t>(now));
            int64_t remaining;
            if (diff > 0) {
                remaining = diff;
            } else {
                due.push_back(slot->callback);
                if (slot->repeat > 0 && --slot->repeat == 0) {
                    slot.reset();
                    continue;
                }
                // Counted from now, so missed periods are not made up: interval 1000, due at 5000
                // but seen at 5300, fires next at 6300.
                slot->due = now + slot->interval;
                remaining = slot->interval;
            }
            if (!wait || remaining < *wait)
                wait = remaining;
        }
        guard.unlock();
        for (auto &callback : due)
            post_task([callback] { callback(); });
        due.clear();
        guard.lock();
        auto changed = [&] { return c.timers_closed || c.timer_changes != changes; };
        if (!wait) {
            c.timer_wake.wait(guard, changed);
        } else if (*wait > 0) {
            c.timer_wake.wait_for(guard, std::chrono::milliseconds(*wait), changed);
        }
    }
}

void MorvaneDevice::clear_timers()
{
    Core &c = *core_;
    std::array<std::unique_ptr<DeviceTimer>, 20> dropped;
    {
        std::lock_guard guard(c.timer_lock);
        ++c.timer_changes;
        c.timers_closed = true;
        dropped.swap(c.timers);
    }
    c.timer_wake.notify_all();
    join_thread(c.timer_thread);
}

} // namespace mv
