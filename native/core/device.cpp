#include "core/device.h"
#include "core/redact.h"
#include "core/text_json.h"

#include "core/device_core.h"
#include "lan/pvt_gateway.h"

namespace mv {

// A thread that must end is joined, unless it is the calling thread (close from inside a callback):
// that one ends by itself once its loop sees the stop.
void MorvaneDevice::join_thread(std::thread &thread)
{
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

MorvaneDevice::Core::Core(std::shared_ptr<const ClockSource> clock_source) : clock(std::move(clock_source)) {}
MorvaneDevice::Core::~Core() = default;

MorvaneDevice::MorvaneDevice(std::shared_ptr<const ClockSource> clock_source)
    : core_(std::make_unique<Core>(std::move(clock_source))), device(*this), config(*this), api(*this), order(*this),
      event(*this), message(*this), state(*this), timer(*this), network(*this), gateway(*this), ota(*this)
{}

std::shared_ptr<MorvaneDevice> MorvaneDevice::create(std::shared_ptr<const ClockSource> clock_source)
{
    std::shared_ptr<MorvaneDevice> device(new MorvaneDevice(std::move(clock_source)));
    try {
        device->start_thread(device->core_->worker_thread, &MorvaneDevice::worker_loop);
        device->start_thread(device->core_->timer_thread, &MorvaneDevice::timer_loop);
    } catch (...) {
        device->close();
        throw;
    }
    return device;
}

MorvaneDevice::~MorvaneDevice()
{
    try {
        close();
    } catch (...) {
    }
    // The last reference may go on one of the device's own threads, which then cannot be joined.
    Core &c = *core_;
    for (std::thread *t : {&c.network_thread, &c.housekeeping_thread, &c.watchdog_thread, &c.timer_thread,
                           &c.ota_thread, &c.worker_thread}) {
        join_thread(*t);
    }
}

// Every thread body keeps the device alive while it runs and lets nothing escape it.
void MorvaneDevice::start_thread(std::thread &thread, void (MorvaneDevice::*body)())
{
    thread = std::thread([self = shared_from_this(), body] {
        try {
            ((*self).*body)();
        } catch (...) {
        }
    });
}

void MorvaneDevice::close()
{
    Core &c = *core_;
    c.started.store(false);
    {
        std::lock_guard guard(c.service_lock);
        c.stopping.store(true);
    }
    c.service_wake.notify_all();
    // A thread that waits for the application's state would otherwise keep close waiting for ever.
    c.fetch_waiters.release_all();

    wake_network();
    // An exchange with a peer that accepted and never answers would hold the joins below for its
    // whole time-out.
    c.exchanges.abort();
    c.mqtt.end_suback_wait();

    if (c.pvt_gateway)
        c.pvt_gateway->stop();

    {
        std::lock_guard guard(c.thread_lock);
        join_thread(c.network_thread);
        join_thread(c.housekeeping_thread);
        join_thread(c.watchdog_thread);
    }

    clear_timers();
    join_ota_thread();

    c.mqtt.disconnect();
    {
        std::lock_guard guard(c.lock);
        c.subscribed = false;
    }

    {
        std::lock_guard guard(c.queue_lock);
        c.worker_stop = true;
    }
    c.queue_wake.notify_all();
    join_thread(c.worker_thread);
}

void MorvaneDevice::set_sys_state(SysState state)
{
    std::lock_guard guard(core_->lock);
    set_sys_state_locked(state);
}

void MorvaneDevice::set_sys_state_locked(SysState state)
{
    Core &c = *core_;
    if (c.sys_state == state)
        return;
    const SysState old = c.sys_state;
    c.sys_state = state;
    wake_service_threads(); // online or not decides whether time requests are due
    // Posted under the device lock (the queue lock is a leaf), so the application sees the changes in
    // the order they were made.
    if (StatePairCallback callback = c.on_system_state)
        post_task([callback, state, old] { callback(static_cast<int32_t>(state), static_cast<int32_t>(old)); });
}

uint32_t MorvaneDevice::uptime_ms() const
{
    return core_->clock.uptime_ms();
}

uint32_t MorvaneDevice::elapsed_ms(uint32_t since) const
{
    return core_->clock.elapsed_ms(since);
}

SysState MorvaneDevice::sys_state()
{
    std::lock_guard guard(core_->lock);
    return core_->sys_state;
}

void MorvaneDevice::log(const std::string &tag, const std::string &text)
{
    log(tag, std::vector<std::string>{text});
}

void MorvaneDevice::log(const std::string &tag, std::vector<std::string> lines)
{
    TwoTextCallback callback;
    {
        std::lock_guard guard(core_->lock);
        callback = core_->on_debug;
    }
    if (!callback)
        return;
    // Redacted before it is cut, so no secret is split past the redaction; both on the worker, off
    // the caller's road.
    post_task([callback, tag, lines = std::move(lines)] {
        for (const std::string &text : lines)
            callback(tag, clip_for_log(redact_secrets(text)));
    });
}

void MorvaneDevice::report_progress(const std::string &stage, double value)
{
    ProgressCallback callback;
    {
        std::lock_guard guard(core_->lock);
        callback = core_->on_system_progress;
    }
    if (!callback)
        return;
    post_task([callback, stage, value] { callback(stage, value); });
}

int32_t MorvaneDevice::Device::on_debug(TwoTextCallback callback)
{
    std::lock_guard guard(d_.core().lock);
    d_.core().on_debug = std::move(callback);
    return 0;
}

int32_t MorvaneDevice::Device::on_system_progress(ProgressCallback callback)
{
    std::lock_guard guard(d_.core().lock);
    d_.core().on_system_progress = std::move(callback);
    return 0;
}

int32_t MorvaneDevice::Device::on_system_state(StatePairCallback callback)
{
    std::lock_guard guard(d_.core().lock);
    d_.core().on_system_state = std::move(callback);
    return 0;
}

int32_t MorvaneDevice::Device::debug_remaining()
{
    std::lock_guard guard(d_.core().lock);
    return d_.core().debug_window;
}

} // namespace mv
