// The system orders the library answers itself, all replied on the order topic under the order's mid.
#include <algorithm>
#include <string_view>

#include "connection/broker_choice.h"
#include "core/device.h"
#include "core/device_core.h"
#include "core/device_storage.h"
#include "core/text_json.h"

namespace mv {

namespace {

bool one_of(std::string_view word, std::initializer_list<std::string_view> words)
{
    return std::find(words.begin(), words.end(), word) != words.end();
}

} // namespace

// An object is treated by the first key that matches, in the order of the tests below, and the
// rest is ignored: {"exec":1,"host":"x"} gets an empty reply and the host is not stored. Any other
// value is turned into text and compared with the order words.
void MorvaneDevice::handle_system_order(const std::string &mid, const json &value)
{
    Core &c = *core_;
    auto reply = [&](const std::string &data) { publish(kSysTopicOrder, data, mid, 0); };
    const std::string unknown = R"({"error":"unknow system order"})";

    if (value.is_object()) {
        if (value.contains("exec")) {
            reply("");
        } else if (auto host = value.find("host"); host != value.end()) {
            set_sys_value("host", json_to_text(*host));
            reply("");
        } else if (value.contains("gsm_order")) {
            reply(R"({"error":"gsm is not support"})");
        } else if (auto debug = value.find("debug"); debug != value.end()) {
            // True means 3600 and false means 0. Numbers are limited to that range, so 7200
            // becomes 3600 and -5 becomes 0, and the result fits the 16-bit field.
            int64_t seconds = debug->is_boolean() ? (debug->get<bool>() ? 3600 : 0) : json_to_int(*debug);
            seconds = std::clamp<int64_t>(seconds, 0, 3600);
            {
                std::lock_guard guard(c.lock);
                c.debug_window = static_cast<uint16_t>(seconds);
            }
            // The threads are woken after the lock is released, so they do not wake just to wait
            // for it.
            wake_service_threads();
        } else if (value.contains("master")) {
            reply(R"({"error":"mesh is not support"})");
        } else {
            reply(unknown);
        }
        return;
    }

    const std::string word = json_to_text(value);
    if (word == "info") {
        reply(system_info_json());
    } else if (word == "network") {
        reply(network_info_json());
    } else if (word == "restart") {
        reply("");
    } else if (word == "state") {
        // The state is inserted without quotes, so state_json has to return complete JSON.
        reply(R"({"state":)" + state_json() + "}");
    } else if (one_of(word, {"ble_start", "ble_stop", "ble_reset"})) {
        reply(R"({"error":"ble is not support"})");
    } else if (one_of(word, {"wifi_connect", "wifi_connect_multi", "wifi_disconnect", "ether_connect",
                             "ether_disconnect", "gsm_connect", "gsm_disconnect"})) {
        reply(R"({"error":"network is not support"})");
    } else if (one_of(word, {"mesh_enable", "mesh_disable"})) {
        reply(R"({"error":"mesh is not support"})");
    } else if (word == "ntp") {
        c.clock.force_ntp();
        wake_service_threads();
        reply("");
    } else if (word == "reg") {
        // The reply is published before the registered flag is cleared and the network woken, so
        // it goes ahead of the new registration.
        reply("");
        {
            std::lock_guard guard(c.lock);
            c.registered = false;
        }
        wake_network();
    } else if (word == "private" || word == "platform") {
        // This stores the mode and changes no connection setting here. "platform" is stored as the
        // empty text. The reply is sent even when there is no storage.
        if (auto s = storage())
            s->set_sys("mode", word == "private" ? "pvt" : "");
        reply("");
    } else {
        reply(unknown);
    }
}

} // namespace mv
