// Messages for child devices and the gateway orders that manage the child table.
#include "connection/broker_choice.h"
#include "core/device.h"
#include "core/device_core.h"
#include "core/text_json.h"
#include "lan/gateway_child.h"

namespace mv {

// The child lookup and the copying of both callbacks happen in one hold of gateway_lock. The
// callbacks then run through post_task without that lock, so a handler may call Gateway methods
// that take it. Config messages go to one callback and every other topic to the other; a message
// for an id absent from the table is answered with an error under the same mid.
void MorvaneDevice::route_child_message(uint32_t child_id, int32_t topic, const std::string &mid,
                                        const std::string &payload)
{
    Core &c = *core_;
    bool known = false;
    TwoNumberTwoTextCallback on_order;
    ChildConfigCallback on_config;
    {
        std::lock_guard guard(c.gateway_lock);
        for (const auto &child : c.children)
            if (child.id == child_id) {
                known = true;
                break;
            }
        on_order = c.on_child_order;
        on_config = c.on_child_config;
    }
    if (!known) {
        publish(topic, R"({"error":"device is out of range"})", mid, 0);
        return;
    }
    const std::string id_text = std::to_string(child_id);
    if (topic == kSysTopicConfig) {
        if (on_config)
            post_task([on_config, child_id, mid, payload] { on_config(child_id, mid, payload); });
        else
            log("SYS", "[GW] child config dropped (onChildConfig not registered), device:" + id_text);
        return;
    }
    if (on_order)
        post_task([on_order, child_id, topic, mid, payload] {
            on_order(child_id, static_cast<uint32_t>(topic), mid, payload);
        });
    else
        log("SYS", "[GW] child order dropped (onChildOrder not registered), device:" + id_text);
}

void MorvaneDevice::handle_gateway_order(const std::string &mid, const json &value)
{
    // Each answer goes out on the order topic with the order's own mid, which ties it to the
    // request.
    auto reply = [&](const std::string &payload) { publish(kSysTopicOrder, payload, mid, 0); };
    if (!gateway_installed()) {
        reply(R"({"error":"gateway is not support"})");
        return;
    }
    if (!value.is_object()) {
        reply(R"({"error":"unknow gateway order"})");
        return;
    }
    // Call this only after contains() has confirmed the name, because at() throws on a missing
    // member. A member that is not an object becomes an empty one, so its id reads as 0 and the
    // table answers 10011.
    auto argument = [&](const char *name) {
        const json &member = value.at(name);
        return member.is_object() ? member : json::object();
    };
    auto field = [](const json &object, const char *name) {
        auto it = object.find(name);
        return it == object.end() ? json() : *it;
    };
    // Only a number or a string of digits names a child; anything else is id 0, which the table refuses.
    auto id_of = [&](const json &object) {
        const json id = field(object, "id");
        return id.is_number() || id.is_string() ? whole_child_id(json_to_text(id)) : 0u;
    };
    auto result = [&](int32_t code) { reply(R"({"result":)" + std::to_string(code) + "}"); };
    if (value.contains("add_child")) {
        const json add = argument("add_child");
        // The active value 0 asks add_child to stamp the child with the current uptime. For a new
        // child the added event is published before this result.
        result(gateway.add_child(id_of(add), json_to_text(field(add, "key")), 0));
    } else if (value.contains("remove_child")) {
        result(gateway.remove_child(id_of(argument("remove_child"))));
    } else if (value.contains("sync")) {
        reply(json_compact(json{{"children", gateway.child_list("all")}}));
    } else {
        reply(R"({"error":"unknow gateway order"})");
    }
}

} // namespace mv
