/*
 * Does the byte work for the server end of a WebSocket without holding a connection or buffer. For
 * the handshake, websocket_accept_key hashes the client's key with a fixed suffix and encodes the
 * raw digest as base64. Afterwards websocket_frame builds outgoing frames, and read_client_frame
 * examines the start of the bytes received so far. On incomplete, the caller gathers at least
 * wanted bytes and calls again from the same start.
 */
#include "lan/websocket_codec.h"

namespace mv {
namespace {

std::uint32_t rotl(std::uint32_t v, int n)
{
    // n must lie in 1..31, because a shift by 32 is undefined; the calls here use 1, 5 and 30.
    return (v << n) | (v >> (32 - n));
}

} // namespace

std::array<std::uint8_t, 20> sha1_digest(std::string_view bytes)
{
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string data(bytes);
    const std::uint64_t bit_length = static_cast<std::uint64_t>(bytes.size()) * 8;
    data.push_back(static_cast<char>(0x80));
    // Zeros fill up to 56 so that the 8 length bytes complete a block. A 60-byte input becomes 61
    // with the marker, is padded to 120 and ends at 128, which is two blocks.
    while (data.size() % 64 != 56)
        data.push_back('\0');
    for (int i = 7; i >= 0; --i)
        data.push_back(static_cast<char>((bit_length >> (i * 8)) & 0xFF));

    for (std::size_t block = 0; block < data.size(); block += 64) {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            const auto *p = reinterpret_cast<const unsigned char *>(data.data() + block + i * 4);
            // Reading through unsigned char matters: a signed byte of 0x80 or above would spread
            // its sign over the higher bits.
            w[i] = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
        }
        for (int i = 16; i < 80; ++i)
            w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::array<std::uint8_t, 20> out{};
    for (int i = 0; i < 20; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

std::string base64_encode(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16)
                                | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One leftover byte gives two characters and "==", two give three characters and "=". A
    // 20-byte digest leaves two, so it encodes to 28 characters.
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2)
            v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string websocket_accept_key(std::string_view key)
{
    const auto digest = sha1_digest(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    return base64_encode(std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()));
}

std::string websocket_frame(std::uint8_t opcode, std::string_view payload)
{
    // Control opcodes may carry at most 125 bytes, and larger data would need the 8-byte length
    // form, which is not built here. An empty result means refusal, since even a frame without
    // payload has two bytes.
    if (((opcode & 0x08) && payload.size() > 125) || payload.size() >= 65536)
        return {};
    std::string frame;
    // The top bit marks a final frame, so each message goes out in one piece. The length byte
    // keeps its own top bit clear because server frames are not masked.
    frame += static_cast<char>(0x80 | (opcode & 0x0F));
    if (payload.size() <= 125) {
        frame += static_cast<char>(payload.size());
    } else {
        // 126 announces a two-byte length, high byte first: 300 is sent as 126, 1, 44.
        frame += static_cast<char>(126);
        frame += static_cast<char>((payload.size() >> 8) & 0xFF);
        frame += static_cast<char>(payload.size() & 0xFF);
    }
    frame.append(payload);
    return frame;
}

FrameRead read_client_frame(std::string_view bytes, std::size_t max_payload, WebSocketFrame &out, std::size_t &wanted)
{
    wanted = 2;
    if (bytes.size() < wanted)
        return FrameRead::incomplete;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // Only unfragmented, masked frames are taken.
    if (!(byte(0) & 0x80) || !(byte(1) & 0x80))
        return FrameRead::refused;
    std::size_t length = byte(1) & 0x7F;
    if (length == 127)
        return FrameRead::refused;
    if (length == 126) {
        wanted = 4;
        if (bytes.size() < wanted)
            return FrameRead::incomplete;
        length = (std::size_t(byte(2)) << 8) | byte(3);
    }
    // Checked before wanted grows, so the caller is never told to wait for a payload above its
    // limit.
    if (length > max_payload)
        return FrameRead::refused;
    const std::size_t mask_at = wanted;
    // With a 5-byte payload, the mask starts at 2 and wanted is 2 + 4 + 5 = 11. When a frame is
    // returned, wanted is also its full size, so the next one starts there.
    wanted = mask_at + 4 + length;
    if (bytes.size() < wanted)
        return FrameRead::incomplete;
    out.opcode = byte(0) & 0x0F;
    out.payload.assign(bytes.substr(mask_at + 4, length));
    // The four mask bytes repeat over the payload. out is changed only once the whole frame is
    // present.
    for (std::size_t i = 0; i < length; ++i)
        out.payload[i] = static_cast<char>(out.payload[i] ^ bytes[mask_at + i % 4]);
    return FrameRead::frame;
}

} // namespace mv
