// Topic kinds, the MQTT topic of each kind in every broker form, the private-broker settings and the
// cloud platform's MQTT credentials.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

// Topic kinds; 0 names no particular kind.
enum SysTopic : std::int32_t {
    kSysTopicNone = 0,
    kSysTopicOrder = 1,
    kSysTopicEvent = 2,
    kSysTopicState = 3,
    kSysTopicConfig = 4,
    kSysTopicNtp = 5,
    kSysTopicOta = 6,
    kSysTopicApi = 7,
    kSysTopicDebug = 8,
};

// "order" ... "debug" for 1..8; empty for any other value.
std::string_view sys_topic_name(std::int32_t topic);

// base + "/" + name + "/" + direction, or base + "/" + direction when the name is empty.
std::string thing_topic(std::string_view base, std::string_view name, std::string_view direction);
// A hub platform's topic: kind 0 is the device-bound filter, any other kind its event topic.
std::string hub_topic(std::string_view client, std::int32_t topic);

// Private-broker settings of a device; ignored unless active.
struct BrokerSettings {
    bool active = false;
    std::int32_t plat = 0;
    bool hub = false;
    std::string host;
    std::int32_t port = 0;
    std::string reg;
    std::string topic;  // form selector: "key", "client", empty, or a prefix of its own
    std::string client; // MQTT client id
    std::string key;    // MQTT user name
    std::string secret; // MQTT password; never logged
};

// The topic of a kind and direction for the device's current broker form.
std::string device_topic(const BrokerSettings &broker, std::string_view product_key, std::string_view device_key,
                         std::int32_t topic, std::string_view direction);

struct MqttCredentials {
    std::string client_id;
    std::string username;
    std::string password; // never logged
};

// Client id unchanged; user name product key "." device key "." F2 "." F3; password the MD5 hex of
// product secret "." device secret "." F2 "." F3, where F2 and F3 are the second and third parts of the
// client id split at "." (the third keeps further dots).
MqttCredentials mqtt_credentials(std::string_view product_key, std::string_view product_secret,
                                 std::string_view device_key, std::string_view device_secret,
                                 std::string_view client_id);

// Every occurrence, left to right; a replacement is never scanned again.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement);
// "{device}" then "{product}".
std::string expand_placeholders(std::string_view text, std::string_view device, std::string_view product_key);

} // namespace mv
