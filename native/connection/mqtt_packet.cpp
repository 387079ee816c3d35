/*
 * Turns MQTT packets into bytes and back without keeping any state. The builders assemble a body
 * from length-prefixed strings and put the type byte and remaining length in front; an empty
 * result means failure. The parser looks only at the front of the buffer and reports how far the
 * caller may advance, so the caller can call it again until it answers incomplete.
 */
#include "connection/mqtt_packet.h"

#include <algorithm>

namespace mv {
namespace {

constexpr std::size_t kMaxRemainingLength = 268'435'455; // four length bytes

// Writes a big-endian 16-bit length and then the text. Nothing is written when the text is too
// long, so the caller must check the result or the body lacks a field.
bool put_string(std::string &out, std::string_view s)
{
    if (s.size() > kMqttMaxStringBytes)
        return false;
    out += static_cast<char>((s.size() >> 8) & 0xFF);
    out += static_cast<char>(s.size() & 0xFF);
    out.append(s);
    return true;
}

void put_u16(std::string &out, std::uint16_t v)
{
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

std::uint16_t get_u16(std::string_view b, std::size_t at)
{
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

std::string frame(std::uint8_t first, const std::string &body)
{
    std::string len = encode_remaining_length(body.size());
    if (len.empty())
        return {};
    std::string out;
    out.reserve(1 + len.size() + body.size());
    out += static_cast<char>(first);
    out += len;
    out += body;
    return out;
}

// Also runs on a cut-off body, so each field is read only if its bytes are there. The packet id
// follows the topic only when the QoS bits are not zero; whatever remains is payload.
void decode_publish(std::string_view body, MqttPacket &out)
{
    if (body.size() < 2)
        return;
    std::size_t tlen = get_u16(body, 0), pos = 2;
    if (body.size() >= 2 + tlen) {
        out.topic.assign(body.substr(2, tlen));
        pos = 2 + tlen;
    }
    if ((out.flags & 0x06) && body.size() >= pos + 2) {
        out.packet_id = get_u16(body, pos);
        pos += 2;
    }
    out.payload.assign(body.substr(std::min(pos, body.size())));
}

} // namespace

// Seven bits per byte, lowest group first, with the high bit set while more follow. 321 is 2 * 128
// + 65, so it becomes C1 02; zero still gives one byte.
std::string encode_remaining_length(std::size_t length)
{
    if (length > kMaxRemainingLength)
        return {};
    std::string out;
    do {
        auto byte = static_cast<unsigned char>(length % 128);
        length /= 128;
        if (length > 0)
            byte |= 0x80;
        out += static_cast<char>(byte);
    } while (length > 0);
    return out;
}

MqttParse parse_mqtt_packet(std::string_view buffer, MqttPacket &out, std::size_t &consumed, std::size_t max_body)
{
    consumed = 0;
    if (buffer.size() < 2)
        return MqttParse::incomplete;
    std::size_t length = 0, multiplier = 1, i = 1;
    for (;; ++i) {
        if (i >= buffer.size())
            return MqttParse::incomplete;
        auto b = static_cast<unsigned char>(buffer[i]);
        // The reverse of encode_remaining_length(): C1 02 gives 65 + 2 * 128 = 321.
        length += (b & 0x7Fu) * multiplier;
        if (!(b & 0x80))
            break;
        if (i == 4) {
            consumed = buffer.size();
            return MqttParse::discarded;
        }
        multiplier *= 128;
    }
    // Decided from the header alone, before the body has arrived, so consumed may be far larger
    // than the buffer. The caller must count it down rather than erase that much.
    if (length > max_body) {
        consumed = i + 1 + length;
        return MqttParse::too_large;
    }
    const std::size_t start = i + 1;
    if (buffer.size() - start < length)
        return MqttParse::incomplete;

    std::string_view body = buffer.substr(start, length);
    auto first = static_cast<unsigned char>(buffer[0]);
    out = MqttPacket{};
    out.type = first >> 4;
    out.flags = first & 0x0F;
    switch (out.type) {
    case kMqttConnack:
        if (body.size() >= 2)
            out.return_code = static_cast<std::uint8_t>(body[1]);
        break;
    case kMqttPublish: decode_publish(body, out); break;
    case kMqttPuback:
        if (body.size() >= 2)
            out.packet_id = get_u16(body, 0);
        break;
    case kMqttSuback:
        if (body.size() >= 2) {
            out.packet_id = get_u16(body, 0);
            out.return_codes.assign(body.substr(2));
        }
        break;
    default: break;
    }
    consumed = start + length;
    return MqttParse::packet;
}

bool parse_publish_head(std::string_view head, MqttPacket &out)
{
    out = MqttPacket{};
    if (head.empty() || (static_cast<unsigned char>(head[0]) >> 4) != kMqttPublish)
        return false;
    std::size_t i = 1;
    // Steps over the length without using its value, since the head is shorter than the packet.
    // For 30 80 80 80 01, i stops at 4 and the body starts at 5.
    while (i < head.size() && i <= 4 && (static_cast<unsigned char>(head[i]) & 0x80))
        ++i;
    if (i >= head.size() || i > 4)
        return false;
    out.type = kMqttPublish;
    out.flags = static_cast<unsigned char>(head[0]) & 0x0F;
    decode_publish(head.substr(i + 1), out);
    return true;
}

std::string build_connect(std::string_view client_id, std::string_view user, std::string_view password,
                          std::string_view will_topic, std::string_view will_message, std::uint16_t keepalive)
{
    // Starts with clean session. A will, a password and a user bring it to 0xC6; the will is then
    // QoS 0 and not retained.
    std::uint8_t flags = 0x02;
    if (!will_topic.empty())
        flags |= 0x04;
    if (!password.empty())
        flags |= 0x40;
    if (!user.empty())
        flags |= 0x80;
    std::string body;
    body.reserve(16 + client_id.size() + user.size() + password.size() + will_topic.size() + will_message.size());
    put_string(body, "MQTT");
    body += static_cast<char>(0x04);
    body += static_cast<char>(flags);
    put_u16(body, keepalive);
    // The fields have no tags: the broker tells them apart by the flags and this fixed order, so
    // each condition must match the one that set its flag.
    bool ok = put_string(body, client_id);
    if (!will_topic.empty())
        ok = ok && put_string(body, will_topic) && put_string(body, will_message);
    if (!user.empty())
        ok = ok && put_string(body, user);
    if (!password.empty())
        ok = ok && put_string(body, password);
    return ok ? frame(0x10, body) : std::string();
}

std::string build_subscribe(std::uint16_t packet_id, const std::vector<std::string> &topics)
{
    std::string body;
    put_u16(body, packet_id);
    for (const auto &t : topics) {
        if (!put_string(body, t))
            return {};
        // Requests QoS 1 for this topic. The low bits 0010 in the 0x82 below are required by MQTT
        // for SUBSCRIBE.
        body += static_cast<char>(0x01);
    }
    return frame(0x82, body);
}

std::string build_publish(std::string_view topic, std::string_view payload)
{
    if (topic.size() > kMqttMaxStringBytes)
        return {};
    // Written in one piece: publishing is the hot path.
    std::string len = encode_remaining_length(2 + topic.size() + payload.size());
    if (len.empty())
        return {};
    std::string out;
    out.reserve(1 + len.size() + 2 + topic.size() + payload.size());
    // QoS 0, so no packet id follows the topic. A topic of 10 bytes and a payload of 200 give a
    // remaining length of 212 in two bytes, 215 bytes in all.
    out += static_cast<char>(0x30);
    out += len;
    put_string(out, topic);
    out.append(payload);
    return out;
}

std::string build_puback(std::uint16_t packet_id)
{
    std::string out{"\x40\x02", 2};
    put_u16(out, packet_id);
    return out;
}

} // namespace mv
