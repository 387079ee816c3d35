// Feeds one input, as bytes from the network, to the HTTP response parser and the MQTT packet parser,
// and checks the limits they promise.
#include "connection/mqtt_packet.h"
#include "core/http_message.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);

    for (bool closed : {false, true}) {
        mv::HttpResponse r;
        int result = mv::parse_http_response(bytes, r, closed);
        if (result < 0 || result > 2)
            std::abort();
        if (result == mv::kHttpComplete && (r.status < 1 || r.body.size() > mv::kHttpMaxBytes))
            std::abort();
    }
    std::string body;
    if (mv::decode_chunked_body(bytes, 0, body) == mv::kHttpComplete && body.size() > mv::kHttpMaxBytes)
        std::abort();

    // Cut packets off the front as the reader does, with a small limit so large announcements are hit.
    std::string_view rest = bytes;
    for (;;) {
        mv::MqttPacket p;
        std::size_t used = 0;
        auto r = mv::parse_mqtt_packet(rest, p, used, 4096);
        // A packet over the limit names the whole size it announces, which may lie beyond the bytes held.
        if (r == mv::MqttParse::too_large && used <= 4096)
            std::abort();
        if (r == mv::MqttParse::incomplete || r == mv::MqttParse::too_large)
            break;
        if (used > rest.size())
            std::abort();
        if (used == 0)
            std::abort(); // a parsed packet always takes bytes
        if (p.payload.size() > 4096 || p.topic.size() > 4096)
            std::abort();
        rest.remove_prefix(used);
    }
    return 0;
}
