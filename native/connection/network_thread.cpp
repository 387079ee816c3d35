// The network thread: one connection attempt after another, a random pause after each failure or loss.
#include <chrono>
#include <random>

#include "core/device.h"
#include "core/device_core.h"
#include "lan/pvt_gateway.h"

namespace mv {

void MorvaneDevice::network_loop()
{
    Core &c = *core_;
    connect_step();
    std::unique_lock guard(c.network_lock);
    for (;;) {
        if (c.stopping.load())
            return;
        if (c.retry_delay_s < 0) {
            c.network_wake.wait(guard);
            continue;
        }
        if (c.retry_delay_s > 0) {
            // Measured on the device's clock; a woken wait looks at the clock again.
            const uint32_t wait_ms = static_cast<uint32_t>(c.retry_delay_s) * 1000u;
            const uint32_t from = uptime_ms();
            for (;;) {
                if (c.stopping.load() || c.retry_delay_s == 0)
                    break;
                const uint32_t passed = elapsed_ms(from);
                if (passed >= wait_ms)
                    break;
                c.network_wake.wait_for(guard, std::chrono::milliseconds(wait_ms - passed));
            }
        }
        if (c.stopping.load())
            return;
        c.retry_delay_s = -1;
        guard.unlock();
        connect_step();
        guard.lock();
    }
}

void MorvaneDevice::connect_step()
{
    Core &c = *core_;
    if ((c.pvt_gateway && c.pvt_gateway->running()) || is_online())
        return;
    bool registered;
    {
        std::lock_guard guard(c.lock);
        if (++c.attempts > 5) {
            c.attempts = 0;
            c.registered = false;
        }
        registered = c.registered;
    }
    const bool connected = (registered || (activate() && register_device())) && mqtt_connect();
    if (connected) {
        std::lock_guard guard(c.lock);
        c.attempts = 0;
        return;
    }
    // A resume drops the connection without reporting it; once the new attempt has failed the device
    // is no longer online and must not say so.
    if (sys_state() == SysState::online)
        set_sys_state(SysState::offline);
    schedule_reconnect();
}

void MorvaneDevice::schedule_reconnect()
{
    thread_local std::mt19937 generator{std::random_device{}()};
    const int32_t delay = std::uniform_int_distribution<int32_t>(5, 60)(generator);
    log("MQTT", "waiting to connect, delay " + std::to_string(delay) + "s");
    {
        std::lock_guard guard(core_->network_lock);
        core_->retry_delay_s = delay;
    }
    core_->network_wake.notify_all();
}

void MorvaneDevice::wake_network()
{
    {
        std::lock_guard guard(core_->network_lock);
        core_->retry_delay_s = 0;
    }
    core_->network_wake.notify_all();
}

void MorvaneDevice::recheck_network_wait()
{
    std::lock_guard guard(core_->network_lock);
    core_->network_wake.notify_all();
}

void MorvaneDevice::on_mqtt_disconnected()
{
    Core &c = *core_;
    bool was_subscribed;
    {
        // Under the lock that the subscribing step takes to go online: either it saw this loss and stayed
        // offline, or it went online first and this turns the device offline.
        std::lock_guard guard(c.lock);
        was_subscribed = c.subscribed;
        c.subscribed = false;
        if (was_subscribed)
            set_sys_state_locked(SysState::offline);
    }
    {
        std::lock_guard guard(c.api_lock);
        c.api_subscribed = false;
    }
    if (was_subscribed)
        log("MQTT", "disconnected");
    schedule_reconnect();
}

void MorvaneDevice::resume()
{
    core_->mqtt.disconnect();
    wake_network();
}

} // namespace mv
