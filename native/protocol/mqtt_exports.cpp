/*
 * Gives C callers MQTT topics, the kind of an incoming topic, login credentials and a publish rate
 * table, with no device object involved. Texts are built as C++ strings and copied to the caller's
 * buffer, and an exception while building one becomes -1 so that it does not cross the C boundary.
 * The rate functions work on a table that the caller creates, passes back in and destroys. Its
 * slots are indexed directly by topic kind, so a kind outside 1 to 8 is turned away before the
 * lookup.
 */
#include "protocol/mqtt_exports.h"

#include "connection/broker_choice.h"
#include "connection/publish_rate.h"
#include "morvane_device.h"
#include "protocol/export_conventions.h"
#include "protocol/json_lite.h"

#include <climits>
#include <new>
#include <string>

namespace {

using mv::arg_text;

bool is_kind(int32_t kind)
{
    return kind >= 1 && kind <= 8;
}

} // namespace

extern "C" {

MV_EXPORT int32_t mv_mqtt_topic(const char *product, const char *device, int32_t kind, const char *direction,
                                const char *form, const char *client, const char *user_key, int32_t hub, char *out,
                                size_t cap)
{
    // The cast turns a negative kind into a huge number, so one comparison refuses both ends: -1
    // becomes 4294967295. Kind 0 does pass here, unlike in the rate functions.
    if (static_cast<uint32_t>(kind) > 8 || direction == nullptr)
        return -1;
    try {
        std::string topic;
        if (hub != 0) {
            topic = mv::hub_topic(arg_text(client), kind);
        } else {
            const std::string_view f = arg_text(form);
            const std::string_view name = mv::sys_topic_name(kind);
            const std::string thing = "thing/" + std::string(arg_text(product)) + "/";
            // The form picks which id follows the product: user_key, client, or device when form
            // is empty. Other text replaces the whole prefix, product included, so "a/b" is used
            // as it stands.
            if (f == "key")
                topic = mv::thing_topic(thing + std::string(arg_text(user_key)), name, direction);
            else if (f == "client")
                topic = mv::thing_topic(thing + std::string(arg_text(client)), name, direction);
            else if (f.empty())
                topic = mv::thing_topic(thing + std::string(arg_text(device)), name, direction);
            else
                topic = mv::thing_topic(f, name, direction);
        }
        return mv::copy_to_buffer(topic, out, cap);
    } catch (...) {
        return -1;
    }
}

MV_EXPORT int32_t mv_mqtt_incoming_topic(const char *topic)
{
    const std::string_view t = arg_text(topic);
    for (int32_t kind = 1; kind <= 8; ++kind) {
        // The leading slash makes the name fill a whole topic level: for a name "x", "a/x/server"
        // matches and "ax/server" does not.
        const std::string ending = "/" + std::string(mv::sys_topic_name(kind)) + "/server";
        if (t.size() >= ending.size() && t.substr(t.size() - ending.size()) == ending)
            return kind;
    }
    return 0;
}

MV_EXPORT int32_t mv_mqtt_credentials(const char *product_key, const char *product_secret, const char *device_key,
                                      const char *device_secret, const char *client_id, char *out, size_t cap)
{
    try {
        const mv::MqttCredentials c =
            mv::mqtt_credentials(arg_text(product_key), arg_text(product_secret), arg_text(device_key),
                                 arg_text(device_secret), arg_text(client_id));
        mv::JsonLite obj = mv::JsonLite::object();
        obj.set("client_id", mv::JsonLite::from_text(c.client_id));
        obj.set("username", mv::JsonLite::from_text(c.username));
        obj.set("password", mv::JsonLite::from_text(c.password));
        return mv::write_json(obj, out, cap);
    } catch (...) {
        return -1;
    }
}

MV_EXPORT MqttRateLimiter *mv_mqtt_rate_create(void)
{
    // The braces zero the slots, limits included; running out of memory gives null instead of an
    // exception.
    return new (std::nothrow) MqttRateLimiter{};
}

MV_EXPORT void mv_mqtt_rate_destroy(MqttRateLimiter *table)
{
    delete table;
}

MV_EXPORT int32_t mv_mqtt_rate_allow(MqttRateLimiter *table, int32_t kind, uint32_t now_ms)
{
    if (table == nullptr || !is_kind(kind))
        return 0;
    auto &slot = table->slots[kind];
    return mv::rate_window_allow(slot.window_start, slot.count, slot.limit, kind, now_ms) ? 1 : 0;
}

MV_EXPORT int32_t mv_mqtt_rate_limit(const MqttRateLimiter *table, int32_t kind)
{
    if (table == nullptr || !is_kind(kind))
        return 0;
    return table->slots[kind].limit;
}

MV_EXPORT int32_t mv_mqtt_rate_configure(MqttRateLimiter *table, const char *json)
{
    if (table == nullptr)
        return -1;
    mv::JsonLite config;
    try {
        // Lenient: members read before a failure still count, and text after the value is ignored.
        mv::JsonLiteReader reader{arg_text(json)};
        reader.skip_space();
        reader.read_value(config);
    } catch (...) {
        // An exception discards even the members already read, so the loop below falls back to
        // defaults for all kinds.
        config = mv::JsonLite();
    }
    for (int32_t kind = 1; kind <= 8; ++kind) {
        int64_t v = 0;
        if (config.tag == mv::JsonLite::Object)
            v = mv::JsonLite::as_int(config.find(std::string(mv::sys_topic_name(kind))));
        auto &slot = table->slots[kind];
        // 3000000000 is capped at 2147483647; zero or a negative number selects the kind's
        // default.
        slot.limit = v > 0 ? static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v)
                           : static_cast<int32_t>(mv::default_rate_limit(kind));
        // Clearing the window drops what was counted under the old limit.
        slot.window_start = 0;
        slot.count = 0;
    }
    return 0;
}
}
