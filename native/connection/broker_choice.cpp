/*
 * Decides from stored settings whether the device uses a private broker or runs a LAN gateway, and
 * builds the MQTT topics and credentials that go with each choice. The mode choice gathers stored
 * JSON and identity values into a local BrokerSettings, then puts it into the core together with
 * mode "private" under the core lock. Topic building later copies the needed fields back out under
 * that lock and passes them to device_topic, a plain function of its arguments. Until the settings
 * are marked active, topics are built on the device key.
 */
#include "connection/broker_choice.h"

#include "core/device_core.h"
#include "core/device_storage.h"
#include "core/md5.h"
#include "core/text_json.h"
#include "lan/pvt_gateway.h"

namespace mv {

std::string_view sys_topic_name(std::int32_t topic)
{
    static constexpr std::string_view names[] = {"", "order", "event", "state", "config", "ntp", "ota", "api", "debug"};
    // Slot 0 is a filler so that a kind is its own index: 5 gives "ntp". The range test keeps 0,
    // negatives and 9 upwards out of the array.
    return topic >= 1 && topic <= 8 ? names[topic] : std::string_view();
}

std::string thing_topic(std::string_view base, std::string_view name, std::string_view direction)
{
    std::string t(base);
    // An unnamed kind adds no segment, which avoids a double slash: base "a/b" with direction
    // "server" gives "a/b/server".
    if (!name.empty())
        t.append("/").append(name);
    t.append("/").append(direction);
    return t;
}

std::string hub_topic(std::string_view client, std::int32_t topic)
{
    std::string t = "devices/";
    t.append(client);
    // The "#" wildcard is valid only in a subscription, so kind 0 cannot be published to. Client
    // "7" with kind 1 gives "devices/7/messages/events/sys_topic=order".
    if (topic == kSysTopicNone)
        return t.append("/messages/devicebound/#");
    return t.append("/messages/events/sys_topic=").append(sys_topic_name(topic));
}

std::string device_topic(const BrokerSettings &broker, std::string_view product_key, std::string_view device_key,
                         std::int32_t topic, std::string_view direction)
{
    const std::string_view name = sys_topic_name(topic);
    auto thing = [&](std::string_view middle) {
        return thing_topic("thing/" + std::string(product_key) + "/" + std::string(middle), name, direction);
    };
    // The order of these tests matters: inactive settings must not influence the topic, and the
    // hub form ignores both the selector and the direction. With product "p", device key "k", kind
    // 1 and direction "server", inactive settings give "thing/p/k/order/server", while an active
    // prefix "site/a" gives "site/a/order/server".
    if (!broker.active)
        return thing(device_key);
    if (broker.hub)
        return hub_topic(broker.client, topic);
    if (broker.topic == "client")
        return thing(broker.client);
    if (broker.topic == "key" || broker.topic.empty())
        return thing(broker.key);
    return thing_topic(broker.topic, name, direction);
}

MqttCredentials mqtt_credentials(std::string_view product_key, std::string_view product_secret,
                                 std::string_view device_key, std::string_view device_secret,
                                 std::string_view client_id)
{
    // At most three parts: "a.b.c.d" gives F2 "b" and F3 "c.d". Missing parts become empty but
    // their dots stay, so "a" gives the tail "..".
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

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement)
{
    // An empty pattern would match at every position without moving pos forward, and the loop
    // would not end.
    if (pattern.empty())
        return std::string(text);
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        auto hit = text.find(pattern, pos);
        if (hit == std::string_view::npos)
            break;
        out.append(text.substr(pos, hit - pos)).append(replacement);
        // The search goes on behind the match, so matches do not overlap: replacing "aa" by "b" in
        // "aaa" gives "ba".
        pos = hit + pattern.size();
    }
    return out.append(text.substr(pos));
}

std::string expand_placeholders(std::string_view text, std::string_view device, std::string_view product_key)
{
    // The second pass also scans what the first inserted, so a device text holding "{product}"
    // would be expanded too.
    return replace_all(replace_all(text, "{device}", device), "{product}", product_key);
}

// The device's side: which broker, and the topic in the broker form the device is in.

void MorvaneDevice::choose_broker_mode()
{
    std::string role, mode, product_key, device_key, device_secret;
    uint32_t device_id;
    {
        // The scope ends before the gateway start and the later blocks, which take this lock
        // themselves.
        std::lock_guard guard(core_->lock);
        role = core_->identity.pvt_role;
        mode = core_->identity.mode;
        product_key = core_->identity.product_key;
        device_key = core_->identity.device_key;
        device_secret = core_->identity.device_secret;
        device_id = core_->identity.device_id;
    }
    if (role != "broker" && role != "gateway")
        return;
    // These two modes win over the role: neither a gateway nor a broker is set up in them.
    if (mode == "safe" || mode == "config")
        return;
    if (role == "gateway") {
        start_lan_gateway();
        return;
    }

    std::shared_ptr<DeviceStorage> storage = loaded_storage();
    const json info = parse_json_object(storage->get_sys("broker_info"));
    if (!info.is_object())
        return;
    auto member = [](const json &o, const char *name) {
        auto it = o.find(name);
        return it == o.end() ? json() : *it;
    };

    BrokerSettings b;
    // "plat" comes as a number or as text. The number 1 selects the private server; the text
    // "azure" sets hub and leaves plat at 0, so it takes the general branch.
    const json plat = member(info, "plat");
    if (plat.is_number())
        b.plat = json_to_int(plat);
    else if (json_to_text(plat) == "azure")
        b.hub = true;
    b.host = json_to_text(member(info, "host"));
    b.port = json_to_int(member(info, "port"));
    const bool private_server = b.plat == 1;
    if (private_server) {
        if (b.port == 0)
            b.port = 1982;
        b.reg = "reg";
    } else {
        if (b.port == 0)
            b.port = 1883;
        b.reg = json_to_text(member(info, "reg"));
        b.topic = json_to_text(member(info, "topic"));
    }
    if (private_server) {
        // Update checks go to the private server too.
        std::lock_guard guard(core_->lock);
        core_->identity.cloud_host = b.host;
        core_->identity.cloud_port = static_cast<uint16_t>(b.port & 0xFFFF);
    }
    // Either value alone is enough to go on. A private server has reg set to "reg" above, so this
    // exit concerns the other platforms only.
    if (b.host.empty() && b.reg.empty())
        return;

    const std::string device_text = std::to_string(device_id);
    const json user = parse_json_object(storage->get_sys("user_info"));
    // Stored user templates apply only to other platforms; a private server gets the device's own
    // values from the fallbacks.
    if (!private_server && user.is_object()) {
        b.client = expand_placeholders(json_to_text(member(user, "client")), device_text, product_key);
        b.key = expand_placeholders(json_to_text(member(user, "key")), device_text, product_key);
        b.secret = expand_placeholders(json_to_text(member(user, "secret")), device_text, product_key);
    }
    // The fallbacks come after expansion, so they also cover a template that turned out empty. For
    // device 42, "dev-{device}" gives client "dev-42", and no template gives "42".
    if (b.client.empty())
        b.client = device_text;
    if (b.key.empty())
        b.key = device_key;
    if (b.secret.empty())
        b.secret = device_secret;
    b.active = true;
    // Built before the move below, which may leave b.host empty.
    const std::string line = "enter pvt broker mode: " + b.host + ":" + std::to_string(b.port);
    {
        std::lock_guard guard(core_->lock);
        // Settings and mode change under one lock, so a reader holding it sees both or neither.
        core_->broker = std::move(b);
        core_->identity.mode = "private";
    }
    log("PVT_BROKER", line);
}

void MorvaneDevice::start_lan_gateway()
{
    uint16_t discovery_port;
    {
        std::lock_guard guard(core_->lock);
        discovery_port = core_->lan_discovery_port;
    }
    // A gateway of an earlier set-up stops before the new one binds its ports. The new one is in place
    // before it starts, so a request it serves at once is answered through it.
    core_->pvt_gateway.reset();
    core_->pvt_gateway = std::make_unique<PvtGateway>(*this);
    core_->pvt_gateway->set_discovery_port(discovery_port);
    // A failed start removes the gateway again and leaves the mode as it was; "private" is set
    // only once the gateway runs.
    if (!core_->pvt_gateway->start()) {
        core_->pvt_gateway.reset();
        return;
    }
    std::lock_guard guard(core_->lock);
    core_->identity.mode = "private";
}

std::string MorvaneDevice::topic_for(int32_t topic, const std::string &direction)
{
    BrokerSettings broker;
    std::string product_key, device_key;
    {
        // Copies just the fields device_topic reads, so the secret stays out of this copy and the
        // string work happens after the lock is released.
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

} // namespace mv
