#include "core/device.h"
#include "core/device_core.h"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace mv {

namespace {

using Steady = std::chrono::steady_clock;

// A worker whose last idle time was shorter than kBusyGap is in a stream of messages (orders and
// their replies): it watches the queue for up to kSpin before it sleeps, so the next message skips
// the wake-up of a sleeping thread. A device that waits (every device of an idle fleet) sleeps at once.
constexpr auto kSpin = std::chrono::microseconds(1000);
constexpr auto kBusyGap = std::chrono::milliseconds(5);

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

} // namespace

void MorvaneDevice::post_task(Task task)
{
    Core &c = *core_;
    bool wake;
    {
        std::lock_guard guard(c.queue_lock);
        if (c.worker_stop)
            return;
        c.tasks.push_back(std::move(task));
        c.task_count.store(c.tasks.size(), std::memory_order_release);
        wake = c.worker_parked;
    }
    if (wake)
        c.queue_wake.notify_one();
}

void MorvaneDevice::worker_loop()
{
    Core &c = *core_;
    Steady::duration last_idle = Steady::duration::max();
    std::unique_lock guard(c.queue_lock);
    for (;;) {
        if (c.tasks.empty() && !c.worker_stop) {
            guard.unlock();
            const Steady::time_point idle_since = Steady::now();
            if (last_idle < kBusyGap) {
                const Steady::time_point until = idle_since + kSpin;
                while (c.task_count.load(std::memory_order_acquire) == 0) {
                    for (int i = 0; i < 32; ++i)
                        relax();
                    if (Steady::now() >= until)
                        break;
                }
            }
            guard.lock();
            c.worker_parked = true;
            c.queue_wake.wait(guard, [&] { return c.worker_stop || !c.tasks.empty(); });
            c.worker_parked = false;
            last_idle = Steady::now() - idle_since;
        }
        if (c.tasks.empty())
            return;
        Task task = std::move(c.tasks.front());
        c.tasks.pop_front();
        c.task_count.store(c.tasks.size(), std::memory_order_relaxed);
        guard.unlock();
        try {
            task();
        } catch (...) {
        }
        task = nullptr;
        guard.lock();
    }
}

} // namespace mv
