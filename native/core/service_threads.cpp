#include <chrono>

#include "connection/broker_choice.h"
#include "core/device.h"
#include "core/device_core.h"
#include "lan/pvt_gateway.h"

namespace mv {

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

bool MorvaneDevice::service_sleep()
{
    return pause_unless_stopping(100);
}

void MorvaneDevice::housekeeping_loop()
{
    if (core_->stopping.load())
        return;
    while (service_sleep())
        housekeeping_tick();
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

void MorvaneDevice::watchdog_loop()
{
    Core &c = *core_;
    for (;;) {
        if (c.stopping.load())
            return;
        for (int i = 0; i < 10; ++i) {
            if (!service_sleep())
                return;
        }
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
