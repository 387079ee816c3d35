// MQTT 3.1.1 packets as pure functions over bytes: what the device writes, and one received packet
// parsed out of the front of a receive buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

enum MqttType : std::uint8_t {
    kMqttConnect = 1,
    kMqttConnack = 2,
    kMqttPublish = 3,
    kMqttPuback = 4,
    kMqttSubscribe = 8,
    kMqttSuback = 9,
    kMqttPingreq = 12,
    kMqttPingresp = 13,
    kMqttDisconnect = 14,
};

struct MqttPacket {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint8_t return_code = 0xFF; // CONNACK; stays 0xFF when the CONNACK was too short to carry one
    std::uint16_t packet_id = 0;
    std::string return_codes; // SUBACK
    std::string topic;        // PUBLISH
    std::string payload;      // PUBLISH
};

// A peer may not make us hold more than this for one packet; a larger packet is skipped unread.
inline constexpr std::size_t kMqttMaxPacketBytes = 1u << 20;
// An MQTT string carries a 16-bit length.
inline constexpr std::size_t kMqttMaxStringBytes = 0xFFFF;

enum class MqttParse {
    incomplete, // more bytes needed; nothing consumed
    packet,     // out holds a packet; consumed says how many bytes it took
    discarded,  // a fourth length byte with the continuation bit: everything buffered is dropped
    too_large,  // the announced packet is over the limit; consumed says how many bytes the whole packet takes
};

MqttParse parse_mqtt_packet(std::string_view buffer, MqttPacket &out, std::size_t &consumed,
                            std::size_t max_body = kMqttMaxPacketBytes);

// What can be read of a PUBLISH from the first bytes of the packet (fixed header included): the topic and
// packet id when they are there, and as much of the payload as the bytes hold. False for other packets.
bool parse_publish_head(std::string_view head, MqttPacket &out);

// The variable-length remaining length; empty for a value that four bytes cannot hold.
std::string encode_remaining_length(std::size_t length);

// Builders give an empty text when a string is over 65,535 bytes or the packet cannot be framed.
std::string build_connect(std::string_view client_id, std::string_view user, std::string_view password,
                          std::string_view will_topic, std::string_view will_message, std::uint16_t keepalive);
std::string build_subscribe(std::uint16_t packet_id, const std::vector<std::string> &topics);
std::string build_publish(std::string_view topic, std::string_view payload);
std::string build_puback(std::uint16_t packet_id);

inline constexpr std::string_view kMqttPingreqBytes{"\xC0\x00", 2};
inline constexpr std::string_view kMqttDisconnectBytes{"\xE0\x00", 2};

} // namespace mv
