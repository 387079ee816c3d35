// Configuration reads and writes from the cloud; the form of the request is told by its "data".
#include "connection/broker_choice.h"
#include "core/device.h"
#include "core/device_core.h"
#include "core/text_json.h"

namespace mv {

void MorvaneDevice::handle_config_message(const std::string &text)
{
    const json message = parse_json_object(text);
    if (!message.is_object()) {
        // The refusal is answered only if a mid can still be read from the raw text.
        refuse_message(topic_for(kSysTopicConfig, "server"), text, "config message is not a readable JSON object");
        return;
    }
    auto mid_value = message.find("mid");
    const std::string mid = mid_value == message.end() ? std::string() : json_to_text(*mid_value);
    auto data_value = message.find("data");
    // A message without "data" gets no answer. An explicit null passes this test and ends in the
    // error reply at the bottom.
    if (data_value == message.end())
        return;
    const json &data = *data_value;
    auto target_value = message.find("device");
    const uint32_t target = target_value == message.end() ? 0 : json_to_uint(*target_value);
    uint32_t device_id;
    {
        std::lock_guard guard(core_->lock);
        device_id = core_->identity.device_id;
    }
    // Every direct answer carries the request's mid, so the sender can match the two.
    auto reply = [&](const std::string &payload) { publish(kSysTopicConfig, payload, mid, 0); };
    // Target 0, or no "device" member, means this device. Other ids go to the gateway's child
    // routing, or are answered with an error when no gateway is installed.
    if (target != 0 && target != device_id) {
        if (gateway_installed())
            route_child_message(target, kSysTopicConfig, mid, json_to_text(data));
        else
            reply(R"({"error":"transfer is not support"})");
        return;
    }

    log("CONFIG", "config:" + text);
    if (data.is_string()) {
        reply(config_read_command("", data.get<std::string>()));
    } else if (data.is_array()) {
        json merged = json::object();
        for (const json &element : data) {
            const std::string name = json_to_text(element);
            // "fetch" is not a setting name; the object form below passes it along with a group.
            if (name.empty() || name == "fetch")
                continue;
            // Results that are not objects are dropped. If "a" reports {"x":1} and "b" reports
            // {"x":2,"y":3}, the answer is {"x":1,"y":3}.
            const json result = parse_json_object(config_read_command("", name));
            if (!result.is_object())
                continue;
            // The first name that reports a member keeps it.
            for (const auto &[key, value] : result.items())
                if (!merged.contains(key))
                    merged[key] = value;
        }
        reply(json_compact(merged));
    } else if (data.is_object()) {
        auto name = data.find("name");
        auto info = data.find("info");
        auto fetch = data.find("fetch");
        // The pair must be tested before "name" alone, or a write would be taken for a read.
        // {"name":"a","info":5} writes, {"name":"a"} reads.
        if (name != data.end() && info != data.end()) {
            const std::string result = config_write_command("", json_to_text(*name), json_to_text(*info));
            reply(json_compact(json{{"ret", result}}));
        } else if (name != data.end()) {
            reply(config_read_command("", json_to_text(*name)));
        } else if (fetch != data.end()) {
            std::string group = json_to_text(*fetch);
            if (group.empty())
                group = "device";
            reply(config_read_command(group, "fetch"));
        } else {
            // With neither "name" nor "fetch", each member is a setting to write: {"a":1,"b":2}
            // makes two writes and one answer holding both results by key. An empty object is
            // answered with {}.
            json results = json::object();
            for (const auto &[key, value] : data.items())
                results[key] = config_write_command("", key, json_to_text(value));
            reply(json_compact(results));
        }
    } else {
        // Reached by numbers, booleans and null. The inner quotes belong to the payload, which is
        // a JSON string.
        reply(R"("error config command")");
    }
}

} // namespace mv
