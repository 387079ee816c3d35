// Feeds one input, as JSON text from a peer, to both JSON readers of the device library and checks
// what they promise: no crash at any depth, a parsed value writes back to a text that reads the same,
// and an embedded text is always one JSON value; a config message is always answered with one JSON object.
#include "core/text_json.h"
#include "morvane_device.h"
#include "protocol/json_lite.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    const mv::JsonLite value = mv::JsonLite::parse(text);
    const std::string dumped = value.dump();
    if (mv::JsonLite::parse(dumped).dump() != dumped)
        std::abort();
    (void)mv::JsonLite::as_int(&value);

    const mv::json object = mv::parse_json_object(text);
    if (!object.is_object() && !object.is_discarded())
        std::abort();
    if (object.is_object())
        (void)mv::json_to_text(object);

    try {
        const std::string embedded = mv::json_embed_text(text);
        if (!mv::json::accept(embedded))
            std::abort();
    } catch (const mv::json::type_error &) {
        // Text that is neither JSON nor UTF-8 is refused, never embedded half-way.
    }

    static ConfigList *list = [] {
        ConfigList *l = mv_config_create();
        mv_legacy_config_add(l, "volume", 1, 1, nullptr, 0);
        mv_legacy_config_add(l, "voice", 2, 1, "speech", 0);
        return l;
    }();
    const std::string message(text);
    const char *values = R"({"volume":"3","timezone":"CST-8"})";
    const int32_t n = mv_config_process(list, message.c_str(), 7, values, values, nullptr, 0);
    std::string reply(n > 0 ? static_cast<std::size_t>(n) + 1 : 1, '\0');
    if (n <= 0 || mv_config_process(list, message.c_str(), 7, values, values, reply.data(), reply.size()) != n)
        std::abort();
    reply.resize(static_cast<std::size_t>(n));
    if (mv::JsonLite::parse(reply).tag != mv::JsonLite::Object)
        std::abort();
    return 0;
}
