#include "core/device.h"
#include "core/device_core.h"

namespace mv {

void MorvaneDevice::post_task(Task task)
{
    Core &c = *core_;
    {
        std::lock_guard guard(c.queue_lock);
        if (c.worker_stop)
            return;
        c.tasks.push_back(std::move(task));
    }
    c.queue_wake.notify_one();
}

void MorvaneDevice::worker_loop()
{
    Core &c = *core_;
    std::unique_lock guard(c.queue_lock);
    for (;;) {
        c.queue_wake.wait(guard, [&] { return c.worker_stop || !c.tasks.empty(); });
        if (c.tasks.empty())
            return;
        Task task = std::move(c.tasks.front());
        c.tasks.pop_front();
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
