// The byte rules of the WebSocket opening handshake and frames (RFC 6455) that the long connection needs:
// SHA-1, base64, the accept key, the frames the device sends and the frames it reads from a client.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

std::array<std::uint8_t, 20> sha1_digest(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
// base64 of SHA-1 of the key and the protocol's fixed GUID.
std::string websocket_accept_key(std::string_view key);

// A whole unmasked frame with fin set; empty when the payload cannot go in one (a control frame over
// 125 bytes, or 65536 bytes and more).
std::string websocket_frame(std::uint8_t opcode, std::string_view payload);

struct WebSocketFrame {
    std::uint8_t opcode = 0;
    std::string payload; // unmasked
};
enum class FrameRead {
    incomplete, // more bytes are needed: wanted says how many the frame takes as far as they are known
    frame,      // out holds the frame; wanted says how many bytes it took
    refused,    // fragmented, unmasked, a 64-bit length or a payload over max_payload
};
// One frame from a client at the front of bytes; the reserved bits are not examined.
FrameRead read_client_frame(std::string_view bytes, std::size_t max_payload, WebSocketFrame &out, std::size_t &wanted);

} // namespace mv
