// The last step of a connection attempt: connect with the will, subscribe, announce the device online.
#include "connection/broker_choice.h"
#include "core/device.h"
#include "core/device_core.h"
#include "core/envelope.h"

namespace mv {

bool MorvaneDevice::mqtt_connect()
{
    Core &c = *core_;
    std::string host, client_id, user, password;
    uint16_t port, keepalive;
    bool hub;
    {
        std::lock_guard guard(c.lock);
        hub = c.broker.active && c.broker.hub;
        keepalive = c.keepalive;
        if (c.broker.active) {
            host = c.broker.host;
            port = static_cast<uint16_t>(c.broker.port & 0xFFFF);
            client_id = c.broker.client;
            user = c.broker.key;
            password = c.broker.secret;
        } else {
            host = c.broker_host;
            port = static_cast<uint16_t>(c.broker_port & 0xFFFF);
            const MqttCredentials credentials =
                mqtt_credentials(c.identity.product_key, c.identity.product_secret, c.identity.device_key,
                                 c.identity.device_secret, c.broker_client);
            client_id = credentials.client_id;
            user = credentials.username;
            password = credentials.password;
        }
    }

    const std::string will_topic = topic_for(kSysTopicEvent, "client");
    const std::string will_message = build_envelope(new_mid(), R"({"name":"offline"})", 0, now_ms());

    c.mqtt.on_message = [this](const std::string &topic, const std::string &payload) {
        on_mqtt_message(topic, payload);
    };
    c.mqtt.on_disconnect = [this] { on_mqtt_disconnected(); };
    c.mqtt.on_oversized = [this](const std::string &topic, const std::string &head, std::size_t size) {
        post_task([this, topic, head, size] { route_oversized(topic, head, size); });
    };
    if (!c.mqtt.connect(host, port, client_id, user, password, will_topic, will_message, keepalive)) {
        log("MQTT", "connection error");
        return false;
    }
    {
        std::lock_guard guard(c.api_lock);
        c.api_subscribed = false;
    }

    std::vector<std::string> topics;
    if (hub) {
        topics.push_back(topic_for(kSysTopicNone, "server"));
    } else {
        for (int32_t kind : {kSysTopicOrder, kSysTopicConfig, kSysTopicNtp, kSysTopicOta})
            topics.push_back(topic_for(kind, "server"));
    }
    if (!c.mqtt.subscribe(topics)) {
        log("MQTT", "subscription error");
        c.mqtt.disconnect();
        return false;
    }
    bool online = false, safe;
    {
        // The reader may have lost the connection right after the SUBACK. Its loss is handled under this
        // lock too, so the device is online only while the connection it reported on is alive.
        std::lock_guard guard(c.lock);
        if (c.mqtt.is_connected()) {
            c.subscribed = online = true;
            set_sys_state_locked(SysState::online);
            wake_service_threads(); // also when the state was online already (a resume)
        }
        safe = c.identity.mode == "safe";
    }
    if (!online) {
        log("MQTT", "connection lost while subscribing");
        return false;
    }
    log("MQTT", "subscribed");
    announce_online(safe);
    return true;
}

void MorvaneDevice::announce_online(bool safe)
{
    if (safe) {
        publish(kSysTopicEvent, R"({"name":"online"})", "", 0);
        return;
    }
    std::string children;
    if (take_children_changed())
        children = R"(,"children":)" + child_presence_json();
    publish(kSysTopicEvent, R"({"name":"online","state":)" + state_json() + children + "}", "", 0);
}

// Received messages are routed on the worker, never on the reader thread.
void MorvaneDevice::on_mqtt_message(const std::string &topic, const std::string &payload)
{
    post_task([this, topic, payload] { route_message(topic, payload); });
}

} // namespace mv
