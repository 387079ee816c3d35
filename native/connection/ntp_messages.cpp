// Time answers from the cloud: accepted only as the answer to the device's last time request.
#include "core/device.h"
#include "core/device_core.h"
#include "core/text_json.h"

namespace mv {

void MorvaneDevice::handle_ntp_message(const std::string &text)
{
    log("NTP", "order:" + text);
    const json message = parse_json_object(text);
    if (!message.is_object())
        return;
    auto data = message.find("data");
    if (data == message.end() || !data->is_object())
        return;
    auto text_of = [&](const char *name) {
        auto it = data->find(name);
        return it == data->end() ? std::string() : json_to_text(*it);
    };
    auto fetch_value = data->find("fetch");
    const int64_t fetch = fetch_value == data->end() ? 0 : json_to_int64(*fetch_value);
    const uint32_t requested = core_->clock.ntp_request_uptime();
    if (fetch != static_cast<int64_t>(requested))
        return;
    apply_time(requested, text_of("stamp"), text_of("milli"));
}

} // namespace mv
