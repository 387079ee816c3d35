// The byte rules of the WebSocket opening handshake and frames (RFC 6455) that the long connection needs:
// SHA-1, base64, the accept key and the header of a frame the device sends.
#pragma once

#include <array>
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

} // namespace mv
