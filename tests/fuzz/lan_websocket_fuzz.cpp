// Feeds one input to the long connection's WebSocket pieces: client frames cut off the front as the server
// reads them, the header lookup of the upgrade, and a frame the device writes read back.
#include "lan/pvt_protocol.h"
#include "lan/websocket_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t kMaxPayload = 2048;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);

    std::string_view rest = bytes;
    for (;;) {
        mv::WebSocketFrame frame;
        std::size_t wanted = 0;
        const mv::FrameRead read = mv::read_client_frame(rest, kMaxPayload, frame, wanted);
        if (read == mv::FrameRead::refused)
            break;
        if (read == mv::FrameRead::incomplete) {
            // The reader asks for bytes it does not have, and never more than the largest frame.
            if (wanted <= rest.size() || wanted > 8 + kMaxPayload)
                std::abort();
            break;
        }
        if (wanted > rest.size() || wanted < 6 || frame.payload.size() > kMaxPayload)
            std::abort();
        rest.remove_prefix(wanted);
    }

    // Headers of an upgrade head: a value never spans lines.
    for (const char *name : {"Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"})
        if (mv::pvt::find_header(bytes, name).find("\r\n") != std::string::npos)
            std::abort();
    if (mv::websocket_accept_key(bytes).size() != 28)
        std::abort();

    // What the device writes, masked as a client would send it, reads back as the same frame.
    const std::uint8_t opcode = size > 0 ? data[0] & 0x0F : 1;
    const std::string_view payload = bytes.substr(0, std::min(bytes.size(), kMaxPayload));
    const std::string written = mv::websocket_frame(opcode, payload);
    if (written.empty())
        return 0;
    const std::size_t header = written.size() - payload.size();
    std::string masked = written.substr(0, header);
    masked[1] = static_cast<char>(masked[1] | 0x80);
    const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
    masked.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        masked += static_cast<char>(payload[i] ^ key[i % 4]);
    mv::WebSocketFrame back;
    std::size_t wanted = 0;
    if (mv::read_client_frame(masked, kMaxPayload, back, wanted) != mv::FrameRead::frame || wanted != masked.size()
        || back.opcode != opcode || back.payload != payload)
        std::abort();
    return 0;
}
