// MQTT packet bytes: what we write, and how received bytes are cut into packets.
#include "connection/mqtt_packet.h"

#include "scripted_peer.h"

#include <gtest/gtest.h>

using namespace mv;
using gptest::hex_bytes;
using gptest::to_hex;

TEST(MqttPacketWrite, ConnectFlagsAndFields)
{
    struct Case {
        const char *name;
        std::string client, user, password, will_topic, will_message;
        uint16_t keepalive;
        const char *hex;
    };
    // The flags byte adds 02 for clean session, 04 for a will, 40 for a password and 80 for a
    // user, so "user only" gives 82. The fields follow in the order client, will topic, will
    // message, user, password. A will with an empty message still writes a zero length: 10 + 3 + 3
    // + 2 + 3 = 21, which is 15 in hex.
    const Case cases[] = {
        {"everything", "c", "u", "p", "w", "m", 60,
         "10 19 00 04 4d 51 54 54 04 c6 00 3c 00 01 63 00 01 77 00 01 6d 00 01 75 00 01 70"},
        {"bare", "c", "", "", "", "", 60, "10 0d 00 04 4d 51 54 54 04 02 00 3c 00 01 63"},
        {"user only", "c", "u", "", "", "", 300, "10 10 00 04 4d 51 54 54 04 82 01 2c 00 01 63 00 01 75"},
        {"will with empty message", "c", "", "p", "w", "", 0,
         "10 15 00 04 4d 51 54 54 04 46 00 00 00 01 63 00 01 77 00 00 00 01 70"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(to_hex(build_connect(c.client, c.user, c.password, c.will_topic, c.will_message, c.keepalive)),
                  to_hex(hex_bytes(c.hex)))
            << c.name;
}

TEST(MqttPacketWrite, OtherPackets)
{
    // The length 0c is 2 for the packet id, 6 for "a/b" and 4 for "c". A byte 01 after each filter
    // asks for QoS 1.
    EXPECT_EQ(to_hex(build_subscribe(7, {"a/b", "c"})), "82 0c 00 07 00 03 61 2f 62 01 00 01 63 01");
    // A QoS 0 PUBLISH has no packet id, so the payload follows the topic directly.
    EXPECT_EQ(to_hex(build_publish("t", "hi")), "30 05 00 01 74 68 69");
    EXPECT_EQ(to_hex(build_puback(0x1234)), "40 02 12 34");
    EXPECT_EQ(to_hex(kMqttPingreqBytes), "c0 00");
    EXPECT_EQ(to_hex(kMqttDisconnectBytes), "e0 00");
    // Remaining length 200 takes two bytes.
    std::string p = build_publish("t", std::string(197, 'x'));
    EXPECT_EQ(to_hex(p.substr(0, 3)), "30 c8 01");
    // One type byte, two length bytes and a body of 200 make 203.
    EXPECT_EQ(p.size(), 203u);
}

TEST(MqttPacketWrite, RemainingLengthEncoding)
{
    // A length byte carries seven bits, lowest first, and 80 marks that another follows. 200 is 72
    // + 128, hence c8 01. The other values lie on the edges where one more byte becomes necessary.
    const std::pair<size_t, const char *> cases[] = {
        {0, "00"},        {127, "7f"},         {128, "80 01"},           {200, "c8 01"},
        {16383, "ff 7f"}, {16384, "80 80 01"}, {2097152, "80 80 80 01"}, {268435455, "ff ff ff 7f"},
    };
    for (auto [len, hex] : cases)
        EXPECT_EQ(to_hex(encode_remaining_length(len)), hex) << len;
    // Four length bytes end at 268435455. One more cannot be written, and the empty string reports
    // that.
    EXPECT_EQ(encode_remaining_length(268435456), "");
}

TEST(MqttPacketWrite, OverlongStringsAreRefused)
{
    // Strings carry a two-byte length, so 65535 is the longest that fits.
    const std::string big(65536, 'x'), max(65535, 'x');
    EXPECT_EQ(build_publish(big, "p"), "");
    EXPECT_NE(build_publish(max, "p"), "");
    EXPECT_EQ(build_connect("c", big, "", "", "", 60), "");
    // One overlong filter refuses the whole packet, even though the other would fit.
    EXPECT_EQ(build_subscribe(1, {"ok", big}), "");
}

TEST(MqttPacketRead, PacketsOutOfABuffer)
{
    struct Case {
        const char *name;
        const char *hex;
        MqttParse result;
        size_t consumed;
        uint8_t type = 0;
        uint16_t packet_id = 0;
        const char *topic = "";
        const char *payload = "";
        const char *codes = "";
        // 0xFF stands for "no code received". It keeps a CONNACK without a body apart from one
        // that accepts with 0.
        uint8_t return_code = 0xFF;
    };
    // Incomplete input consumes nothing, so the caller can add bytes and try again. After a
    // finished packet just its own bytes are consumed: "d0 00 30" leaves the 30. A topic length of
    // 9 with one byte left gives an empty topic, and that byte becomes the payload. A fourth
    // length byte that still continues discards all 8 bytes of the buffer.
    const Case cases[] = {
        {"one byte", "20", MqttParse::incomplete, 0},
        {"body not all there", "20 02 00", MqttParse::incomplete, 0},
        {"connack accepted", "20 02 00 00", MqttParse::packet, 4, kMqttConnack, 0, "", "", "", 0},
        {"connack refused 5", "20 02 00 05", MqttParse::packet, 4, kMqttConnack, 0, "", "", "", 5},
        {"short connack has no code", "20 00", MqttParse::packet, 2, kMqttConnack},
        {"publish qos 0", "30 07 00 03 61 2f 62 68 69", MqttParse::packet, 9, kMqttPublish, 0, "a/b", "hi"},
        {"publish qos 1 with id", "32 08 00 01 74 12 34 68 69 21", MqttParse::packet, 10, kMqttPublish, 0x1234, "t",
         "hi!"},
        {"publish topic longer than body", "30 03 00 09 61", MqttParse::packet, 5, kMqttPublish, 0, "", "\x61"},
        {"suback", "90 04 00 05 01 80", MqttParse::packet, 6, kMqttSuback, 5, "", "", "\x01\x80"},
        {"puback", "40 02 ab cd", MqttParse::packet, 4, kMqttPuback, 0xabcd},
        {"pingresp then more", "d0 00 30", MqttParse::packet, 2, kMqttPingresp},
        {"length c8 01 waits for 200 bytes", "30 c8 01 00", MqttParse::incomplete, 0},
        {"fourth length byte continues", "30 80 80 80 80 01 00 00", MqttParse::discarded, 8},
        {"three length bytes so far", "30 80 80 80", MqttParse::incomplete, 0},
    };
    for (const auto &c : cases) {
        MqttPacket p;
        // Starting from 99 shows that the parser sets the count itself, also when it is 0.
        size_t used = 99;
        std::string bytes = hex_bytes(c.hex);
        EXPECT_EQ(parse_mqtt_packet(bytes, p, used), c.result) << c.name;
        EXPECT_EQ(used, c.consumed) << c.name;
        // The packet's fields are compared only when a packet was parsed.
        if (c.result != MqttParse::packet)
            continue;
        EXPECT_EQ(p.type, c.type) << c.name;
        EXPECT_EQ(p.packet_id, c.packet_id) << c.name;
        EXPECT_EQ(p.topic, c.topic) << c.name;
        EXPECT_EQ(p.payload, c.payload) << c.name;
        EXPECT_EQ(p.return_codes, c.codes) << c.name;
        EXPECT_EQ(p.return_code, c.return_code) << c.name;
    }
}

TEST(MqttPacketRead, AnnouncedSizeIsBounded)
{
    MqttPacket p;
    size_t used = 0;
    // 268 MB announced: refused as soon as the length is known, without waiting for the body.
    EXPECT_EQ(parse_mqtt_packet(hex_bytes("30 ff ff ff 7f"), p, used), MqttParse::too_large);
    // Just the header is given. A body of exactly the limit is still accepted, so the parser asks
    // for more bytes.
    std::string at_limit = hex_bytes("30") + encode_remaining_length(kMqttMaxPacketBytes);
    EXPECT_EQ(parse_mqtt_packet(at_limit, p, used), MqttParse::incomplete);
    std::string over = hex_bytes("30") + encode_remaining_length(kMqttMaxPacketBytes + 1);
    EXPECT_EQ(parse_mqtt_packet(over, p, used), MqttParse::too_large);
    // The count goes beyond the bytes in the buffer here. A caller must remember the difference
    // and drop it from later reads.
    EXPECT_EQ(used, over.size() + kMqttMaxPacketBytes + 1) << "the whole packet's size, for the reader to skip";
}

TEST(MqttPacketRead, PublishHeadOfAnOversizedPacket)
{
    const std::string topic = "thing/p/d/order/server";
    // The length announces 10 bytes over the limit, but just the beginning of the packet follows.
    // 32 means QoS 1, so a packet id stands between topic and payload.
    std::string head = hex_bytes("32") + encode_remaining_length(kMqttMaxPacketBytes + 10);
    head += std::string{char(0), char(topic.size())} + topic + hex_bytes("12 34") + R"({"mid":"m1","da)";
    MqttPacket p;
    ASSERT_TRUE(parse_publish_head(head, p));
    EXPECT_EQ(p.topic, topic);
    EXPECT_EQ(p.packet_id, 0x1234);
    // The payload is whatever has arrived so far, here JSON cut off inside a member name.
    EXPECT_EQ(p.payload, R"({"mid":"m1","da)");
    EXPECT_FALSE(parse_publish_head(hex_bytes("90 03 00 01 01"), p)) << "a SUBACK is no PUBLISH";
    // ff says that another length byte follows, and there is none.
    EXPECT_FALSE(parse_publish_head(hex_bytes("30 ff"), p)) << "a length cut short";
}
