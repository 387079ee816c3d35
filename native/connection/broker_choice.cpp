#include "connection/broker_choice.h"

#include "core/md5.h"
#include "core/text_json.h"

namespace mv {

std::string_view sys_topic_name(std::int32_t topic) {
    static constexpr std::string_view names[] = {"", "order", "event", "state", "config", "ntp", "ota", "api", "debug"};
    return topic >= 1 && topic <= 8 ? names[topic] : std::string_view();
}

std::string thing_topic(std::string_view base, std::string_view name, std::string_view direction) {
    std::string t(base);
    if (!name.empty()) t.append("/").append(name);
    t.append("/").append(direction);
    return t;
}

std::string hub_topic(std::string_view client, std::int32_t topic) {
    std::string t = "devices/";
    t.append(client);
    if (topic == kSysTopicNone) return t.append("/messages/devicebound/#");
    return t.append("/messages/events/sys_topic=").append(sys_topic_name(topic));
}

std::string device_topic(const BrokerSettings& broker, std::string_view product_key, std::string_view device_key,
                         std::int32_t topic, std::string_view direction) {
    const std::string_view name = sys_topic_name(topic);
    auto thing = [&](std::string_view middle) {
        return thing_topic("thing/" + std::string(product_key) + "/" + std::string(middle), name, direction);
    };
    if (!broker.active) return thing(device_key);
    if (broker.hub) return hub_topic(broker.client, topic);
    if (broker.topic == "client") return thing(broker.client);
    if (broker.topic == "key" || broker.topic.empty()) return thing(broker.key);
    return thing_topic(broker.topic, name, direction);
}

MqttCredentials mqtt_credentials(std::string_view product_key, std::string_view product_secret,
                                 std::string_view device_key, std::string_view device_secret,
                                 std::string_view client_id) {
    auto parts = split_text(client_id, ".", 3);
    const std::string f2 = parts.size() > 1 ? parts[1] : std::string();
    const std::string f3 = parts.size() > 2 ? parts[2] : std::string();
    const std::string tail = "." + f2 + "." + f3;
    MqttCredentials c;
    c.client_id = std::string(client_id);
    c.username = std::string(product_key) + "." + std::string(device_key) + tail;
    c.password = md5_hex(std::string(product_secret) + "." + std::string(device_secret) + tail);
    return c;
}

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement) {
    if (pattern.empty()) return std::string(text);
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        auto hit = text.find(pattern, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos)).append(replacement);
        pos = hit + pattern.size();
    }
    return out.append(text.substr(pos));
}

std::string expand_placeholders(std::string_view text, std::string_view device, std::string_view product_key) {
    return replace_all(replace_all(text, "{device}", device), "{product}", product_key);
}

}  // namespace mv

// The device's side: the topic in the broker form the device is in.
#include "core/device_core.h"

namespace mv {

std::string MorvaneDevice::topic_for(int32_t topic, const std::string& direction) {
    BrokerSettings broker;
    std::string product_key, device_key;
    {
        std::lock_guard guard(core_->lock);
        broker.active = core_->broker.active;
        broker.hub = core_->broker.hub;
        broker.topic = core_->broker.topic;
        broker.client = core_->broker.client;
        broker.key = core_->broker.key;
        product_key = core_->identity.product_key;
        device_key = core_->identity.device_key;
    }
    return device_topic(broker, product_key, device_key, topic, direction);
}

}  // namespace mv
