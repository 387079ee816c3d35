// Everything the device sends to the cloud: envelope, topic, rate limit, one QoS 0 PUBLISH.
#include "connection/broker_choice.h"
#include "connection/publish_rate.h"
#include "core/device_core.h"
#include "core/envelope.h"
#include "core/md5.h"
#include "core/text_json.h"
#include "lan/pvt_gateway.h"

#include <algorithm>

namespace mv {

// While the gateway runs, the system state alone decides. Otherwise both checks are needed:
// resume() drops the connection without a callback, which leaves subscribed set although nothing
// is connected.
bool MorvaneDevice::is_online()
{
    if (core_->pvt_gateway && core_->pvt_gateway->running())
        return sys_state() == SysState::online;
    bool subscribed;
    {
        std::lock_guard guard(core_->lock);
        subscribed = core_->subscribed;
    }
    return subscribed && core_->mqtt.is_connected();
}

std::string MorvaneDevice::new_mid()
{
    uint32_t device_id;
    int64_t ms;
    const int64_t now = core_->clock.now_ms();
    {
        std::lock_guard guard(core_->lock);
        device_id = core_->identity.device_id;
        // Two ids in one millisecond (or after the clock was set back) would be equal: the time fed
        // to the hash only ever grows.
        ms = std::max(now, core_->last_mid_ms + 1);
        core_->last_mid_ms = ms;
    }
    // With a last time of 1000, a call at 1000 hashes 1001, and one after the clock fell back to
    // 400 hashes 1002.
    return hash_id8(device_id, ms);
}

bool MorvaneDevice::rate_allow(int32_t topic)
{
    // Keeps the index into rates within the configured topics.
    if (topic < 1 || topic > 8)
        return false;
    const uint32_t now = uptime_ms();
    std::lock_guard guard(core_->rate_lock);
    auto &e = core_->rates[static_cast<size_t>(topic)];
    return rate_window_allow(e.window_start, e.count, e.limit, topic, now);
}

void MorvaneDevice::rate_configure(const json &rate)
{
    std::lock_guard guard(core_->rate_lock);
    for (int32_t topic = 1; topic <= 8; ++topic) {
        uint32_t limit = 0;
        if (rate.is_object()) {
            auto it = rate.find(std::string(sys_topic_name(topic)));
            if (it != rate.end())
                limit = json_to_uint(*it);
        }
        auto &e = core_->rates[static_cast<size_t>(topic)];
        // A missing entry, a limit of 0 or a rate that is no object falls back to the default.
        // Each call also restarts every topic's window and count.
        e.limit = limit != 0 ? limit : default_rate_limit(topic);
        e.window_start = 0;
        e.count = 0;
    }
}

bool MorvaneDevice::publish(int32_t topic, const std::string &payload, const std::string &mid, uint32_t device)
{
    if (topic == kSysTopicDebug) {
        std::lock_guard guard(core_->lock);
        if (core_->debug_window == 0)
            return false;
    }
    // The gateway path skips the online check and the rate limit below, but not the debug check
    // above.
    if (core_->pvt_gateway && core_->pvt_gateway->running())
        return core_->pvt_gateway->publish(topic, mid.empty() ? new_mid() : mid, payload, device);
    if (!is_online())
        return false;
    // Comes after the online check, so attempts made offline never reach the rate window.
    if (!rate_allow(topic)) {
        log("MQTT", "publish rate limited: " + std::string(sys_topic_name(topic)));
        return false;
    }
    const std::string id = mid.empty() ? new_mid() : mid;
    const std::string envelope = build_envelope(id, payload, device, core_->clock.now_ms());
    const std::string to = topic_for(topic, "client");
    // API requests carry the application's headers and bodies (tokens among them): only their size is logged.
    log("MQTT",
        {"publish topic:" + to,
         "publish message:" + (topic == kSysTopicApi ? "(" + std::to_string(envelope.size()) + " bytes)" : envelope)});
    // True means the packet was written to the socket; at QoS 0 the broker confirms nothing.
    return core_->mqtt.publish(to, envelope);
}

bool MorvaneDevice::Message::publish(int32_t topic, const std::string &mid, const std::string &payload, uint32_t device)
{
    // The two strings change places here: this method takes the mid before the payload, the
    // device's publish() after it. A mix-up would still compile.
    return d_.publish(topic, payload, mid, device);
}

std::string MorvaneDevice::Message::new_mid()
{
    return d_.new_mid();
}

} // namespace mv
