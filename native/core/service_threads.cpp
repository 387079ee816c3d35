#include <chrono>

#include "connection/broker_choice.h"
#include "core/device.h"
#include "core/device_core.h"
#include "lan/pvt_gateway.h"

namespace mv {

namespace {

constexpr int32_t kHousekeepingPeriodMs = 100;
constexpr int32_t kWatchdogPeriodMs = 1000;

void take_sooner(std::optional<uint32_t> &due, std::optional<uint32_t> candidate)
{
    if (candidate && (!due || *candidate < *due))
        due = candidate;
}

} // namespace

bool MorvaneDevice::pause_unless_stopping(int32_t ms)
{
    Core &c = *core_;
    std::unique_lock guard(c.service_lock);
    c.service_wake.wait_for(guard, std::chrono::milliseconds(ms > 0 ? ms : 0), [&] { return c.stopping.load(); });
    return !c.stopping.load();
}

CloudWaits MorvaneDevice::cloud_waits()
{
    return {[this](int32_t ms) { return pause_unless_stopping(ms); }, &core_->exchanges};
}

void MorvaneDevice::wake_service_threads()
{
    Core &c = *core_;
    {
        std::lock_guard guard(c.service_lock);
        ++c.service_work;
    }
    c.service_wake.notify_all();
}

uint64_t MorvaneDevice::service_work()
{
    std::lock_guard guard(core_->service_lock);
    return core_->service_work;
}

bool MorvaneDevice::service_wait(std::optional<uint32_t> ms, uint64_t seen)
{
    Core &c = *core_;
    std::unique_lock guard(c.service_lock);
    auto woken = [&] { return c.stopping.load() || c.service_work != seen; };
    if (ms) {
        c.service_wake.wait_for(guard, std::chrono::milliseconds(*ms), woken);
    } else {
        c.service_wake.wait(guard, woken);
    }
    return !c.stopping.load();
}

// Ticks stay at least a period apart, as they always were; between them the thread sleeps until a
// step is due, so an idle device does not wake ten times a second for nothing.
void MorvaneDevice::housekeeping_loop()
{
    if (core_->stopping.load())
        return;
    for (;;) {
        if (!pause_unless_stopping(kHousekeepingPeriodMs))
            return;
        for (;;) {
            // Read before the look: work that comes during it ends the wait below at once.
            const uint64_t seen = service_work();
            const std::optional<uint32_t> due = housekeeping_due_in();
            if (due && *due == 0)
                break;
            if (!service_wait(due, seen))
                return;
        }
        housekeeping_tick();
    }
}

void MorvaneDevice::housekeeping_tick()
{
    Core &c = *core_;
    check_api_timeout();
    sweep_attributes();
    if (c.pvt_gateway && c.pvt_gateway->running()) {
        c.pvt_gateway->tick();
        return;
    }
    request_time();
}

std::optional<uint32_t> MorvaneDevice::housekeeping_due_in()
{
    Core &c = *core_;
    // The gateway's step runs on every tick while it serves.
    if (c.pvt_gateway && c.pvt_gateway->running())
        return 0;
    std::optional<uint32_t> due;
    take_sooner(due, api_timeout_due_in());
    take_sooner(due, attributes_due_in());
    take_sooner(due, time_request_due_in());
    return due;
}

// Asks the cloud for the time while online: when none was accepted yet or the last is a day old (and
// no request went out in the last minute), or when a request was forced.
void MorvaneDevice::request_time()
{
    Core &c = *core_;
    bool online, safe, subscribed;
    {
        std::lock_guard guard(c.lock);
        online = c.sys_state == SysState::online;
        safe = c.identity.mode == "safe";
        subscribed = c.subscribed;
    }
    if (!online || safe || !subscribed)
        return;
    uint32_t request_uptime = 0;
    if (!c.clock.begin_ntp_request(request_uptime))
        return;
    publish(kSysTopicNtp, std::to_string(request_uptime), "", 0);
}

// Going online, leaving the safe mode and a forced request wake the thread; the rest is the clock's.
std::optional<uint32_t> MorvaneDevice::time_request_due_in()
{
    Core &c = *core_;
    {
        std::lock_guard guard(c.lock);
        if (c.sys_state != SysState::online || c.identity.mode == "safe" || !c.subscribed)
            return std::nullopt;
    }
    return static_cast<uint32_t>(std::min<int64_t>(c.clock.ntp_request_due_in(), UINT32_MAX));
}

bool MorvaneDevice::watchdog_watching()
{
    {
        std::lock_guard guard(core_->lock);
        if (core_->debug_window > 0)
            return true;
    }
    return states_in_use() || gateway_installed();
}

// About once a second while there is something to watch; asleep while there is none.
void MorvaneDevice::watchdog_loop()
{
    Core &c = *core_;
    for (;;) {
        for (;;) {
            const uint64_t seen = service_work();
            if (watchdog_watching())
                break;
            if (!service_wait(std::nullopt, seen))
                return;
        }
        if (!pause_unless_stopping(kWatchdogPeriodMs))
            return;
        {
            std::lock_guard guard(c.lock);
            if (c.debug_window > 0)
                --c.debug_window;
        }
        poll_states();
        if (gateway_installed())
            check_children_online();
    }
}

} // namespace mv
