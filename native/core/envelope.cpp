/*
 * Assembles the envelope piece by piece to keep the member order fixed, with the JSON library
 * quoting mid.
 */
#include "core/envelope.h"

#include "core/text_json.h"

namespace mv {

// With mid "a", empty data, device 0 and ts 5 the result is {"mid":"a","ts":5}.
std::string build_envelope(std::string_view mid, std::string_view data, std::uint32_t device, std::int64_t ts)
{
    std::string out = "{";
    if (device != 0) {
        out += "\"device\":";
        out += std::to_string(device);
        out += ',';
    }
    out += "\"mid\":";
    out += json(std::string(mid)).dump(-1, ' ', false, json::error_handler_t::strict);
    if (!data.empty()) {
        out += ",\"data\":";
        out += json_embed_text(data);
    }
    out += ",\"ts\":";
    out += std::to_string(ts);
    out += '}';
    return out;
}

} // namespace mv
