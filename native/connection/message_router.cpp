// One road in for everything the cloud sends: the router picks the handler by the topic's ending, and
// order execution decides who answers an order.
#include <string_view>

#include "connection/broker_choice.h"
#include "connection/mqtt_packet.h"
#include "core/device.h"
#include "core/device_core.h"
#include "core/text_json.h"

namespace mv {

namespace {

bool ends_with(std::string_view text, std::string_view suffix)
{
    // The size test must come first: for a shorter text the subtraction would wrap round and
    // substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The pointer refers into the object and is valid only while that object lives unchanged. Null
// means the member is absent, which differs from a member holding JSON null.
const json *member(const json &object, const char *name)
{
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Compact, with non-ASCII written as it is; text that is not UTF-8 cannot reach here (the parser refuses it).

} // namespace

void MorvaneDevice::route_message(const std::string &topic, const std::string &payload)
{
    // API answers can carry the application's tokens in any member: only their size is logged.
    const bool api = ends_with(topic, "/api/server");
    log("MQTT", "received message, topic:" + topic
                    + ", content:" + (api ? "(" + std::to_string(payload.size()) + " bytes)" : payload));
    // At most one handler runs, and a topic with none of these endings is only logged. The tests
    // look at the ending because what precedes it depends on the broker form.
    if (api)
        handle_api_response(payload);
    else if (ends_with(topic, "/order/server"))
        handle_order(payload);
    else if (ends_with(topic, "/config/server"))
        handle_config_message(payload);
    else if (ends_with(topic, "/ntp/server"))
        handle_ntp_message(payload);
    else if (ends_with(topic, "/ota/server"))
        handle_ota_message(payload);
}

void MorvaneDevice::route_oversized(const std::string &topic, const std::string &head, std::size_t size)
{
    // Only the head of the message is at hand, so it is refused like unreadable text instead of
    // being parsed; size is that of the whole message.
    refuse_message(topic, head,
                   "message too large: " + std::to_string(size) + " bytes, the limit is "
                       + std::to_string(kMqttMaxPacketBytes));
}

void MorvaneDevice::refuse_message(const std::string &topic, std::string_view text, const std::string &why)
{
    log("MQTT", "message dropped, " + why + ", topic:" + topic + ", content:" + clip_for_log(text));
    // The text may be cut off or malformed, so the mid is sought in the raw characters. Without
    // one the sender could not match an answer, and none is sent.
    const std::optional<std::string> mid = read_leading_mid(text);
    if (!mid)
        return;
    // Answered as the topic answers a command it cannot carry out.
    if (ends_with(topic, "/order/server"))
        publish(kSysTopicOrder, json_compact(json{{"ret", "error"}, {"msg", "FormatException: " + why}}), *mid, 0);
    else if (ends_with(topic, "/config/server"))
        publish(kSysTopicConfig, R"("error config command")", *mid, 0);
}

void MorvaneDevice::handle_order(const std::string &text)
{
    log("SYS", "executing order:" + text);
    Core &c = *core_;
    uint32_t device_id;
    {
        std::lock_guard guard(c.lock);
        device_id = c.identity.device_id;
    }
    // Without a device id the order is dropped before parsing, so even a malformed one gets no
    // answer.
    if (device_id == 0)
        return;

    const json envelope = parse_json_object(text);
    if (!envelope.is_object()) {
        refuse_message(topic_for(kSysTopicOrder, "server"), text, "order is not a readable JSON object");
        return;
    }
    const json *mid_value = member(envelope, "mid");
    const std::string mid = mid_value ? json_to_text(*mid_value) : std::string();
    const json *data_value = member(envelope, "data");
    const json data = data_value ? *data_value : json();
    const json *target_value = member(envelope, "device");
    const uint32_t target = target_value ? json_to_uint(*target_value) : 0;

    // Target 0 or a missing "device" means this device. Device 7 receiving "device":9 passes the
    // order to its gateway's child routing, or answers with an error if it has none.
    if (target != 0 && target != device_id) {
        log("SYS", "transferring to device:" + std::to_string(target) + ", data:" + json_to_text(data));
        if (gateway_installed())
            route_child_message(target, kSysTopicOrder, mid, json_to_text(data));
        else
            publish(kSysTopicOrder, R"({"error":"transfer is not support"})", mid, 0);
        return;
    }

    if (data.is_object()) {
        if (const json *system = member(data, "system")) {
            handle_system_order(mid, *system);
            // A lone "system" member is the whole order, so handling ends here.
            // {"system":1,"led":2} goes on to the application callback, which receives the full
            // data including "system". With both "system" and "gateway" present the size is 2, so
            // both handlers run and the callback follows.
            if (data.size() == 1)
                return;
        }
        if (const json *gateway_order = member(data, "gateway")) {
            handle_gateway_order(mid, *gateway_order);
            if (data.size() == 1)
                return;
        }
    }

    TwoTextCallback callback;
    {
        // The callback is copied under the lock and called later without it, so it may itself call
        // set_order_callback.
        std::lock_guard guard(c.lock);
        callback = c.on_order;
    }
    if (!callback)
        return;
    // Missing or null data becomes empty text. Anything else is passed as JSON, so the string on
    // arrives with its quotes.
    std::string payload = data.is_null() ? std::string() : json_compact(data);
    // The task owns its copies of callback, mid and payload, since this function's locals are gone
    // when it runs later.
    post_task([callback, mid, payload = std::move(payload)] { callback(mid, payload); });
}

int32_t MorvaneDevice::set_order_callback(TwoTextCallback callback)
{
    // Replaces the earlier callback; an empty one makes handle_order stop before posting. Orders
    // already posted keep the callback they captured.
    std::lock_guard guard(core_->lock);
    core_->on_order = std::move(callback);
    return 0;
}

} // namespace mv
