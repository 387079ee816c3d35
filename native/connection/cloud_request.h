// The device's provisioning requests to the cloud: activation, platform registration and private
// registration, each one signed JSON-over-HTTP exchange, plus the request pieces the stateless
// registration exports build the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device_identity.h"
#include "core/socket.h"

#ifndef MV_ACTIVATION_HOST
#define MV_ACTIVATION_HOST MV_DEFAULT_CLOUD_HOST
#endif
#ifndef MV_ACTIVATION_PORT
#define MV_ACTIVATION_PORT 80
#endif

namespace mv {

// Where activation goes and how long one exchange may take; tests point these at their own server.
struct CloudSettings {
    std::string activation_host = MV_ACTIVATION_HOST;
    std::uint16_t activation_port = MV_ACTIVATION_PORT;
    std::int32_t exchange_timeout_ms = 15000; // every socket wait of one attempt
    std::int32_t exchange_pause_ms = 1000;    // between the two attempts
    std::int32_t ota_timeout_ms = 5000;       // one update check or failure report
    std::int32_t ota_repeat_pause_ms = 1000;  // before an update check is asked again after a 400
};

// How a device's cloud exchanges wait: the pause between attempts waits ms milliseconds and gives false
// when it was cut short because the device is closing; the abort (when set) ends exchanges in progress.
struct CloudWaits {
    std::function<bool(std::int32_t ms)> pause;
    SocketAbort *abort = nullptr;
};

struct RegistrationInfo {
    std::string host;
    std::uint16_t port = 80;
    std::int32_t bench_id = 0;
    std::string product_key;
    std::string product_secret;
    std::uint32_t device_id = 0;
    std::string device_key;
    std::string device_secret;
    std::string mode;
    std::string board;
    std::string mcu;
    std::string firmware;
    std::string sdk;
    std::string network_type;
    std::string reg_path;
    bool time_wanted = false;
    std::int64_t ts = 0;
};

struct CloudReply {
    bool ok = false;
    std::int32_t delay = 0;
    std::string server;
    std::int32_t port = 0;
    std::string client;
    nlohmann::json data;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// MD5 (32 lower-case hex digits) of the values joined with ".".
std::string request_sign(std::initializer_list<std::string_view> values);

// Query pairs in the order the cloud reads them; sign and ts come last in every request.
QueryPairs activation_pairs(std::string_view code, std::string_view product, std::string_view mac,
                            std::string_view sign, std::string_view ts);
QueryPairs registration_pairs(std::int32_t bench, std::string_view product, std::int32_t device, std::string_view key,
                              std::string_view secret, std::string_view mode);
// Both registrations' query on the base: identity, mode, "&time" when asked, then sign and ts.
std::string registration_query(std::string_view base, std::int32_t bench, std::string_view product, std::int32_t device,
                               std::string_view key, std::string_view secret, std::string_view mode, bool time_wanted,
                               const std::string &sign, const std::string &ts);
// With the product secret for the platform, without it (empty optional form) for a private server.
std::string platform_registration_sign(std::int32_t bench, std::string_view product, std::int32_t device,
                                       std::string_view key, std::string_view secret, std::string_view product_secret,
                                       std::string_view ts);
std::string private_registration_sign(std::int32_t bench, std::string_view product, std::int32_t device,
                                      std::string_view key, std::string_view secret, std::string_view ts);
// {"board","firmware","mcu","network_type","sdk"} compact, members by name.
std::string registration_body(std::string_view board, std::string_view firmware, std::string_view mcu,
                              std::string_view network_type, std::string_view sdk);

// Up to two HTTP attempts; true with the body of the first 200 answer that has one.
bool cloud_exchange(const CloudSettings &settings, const CloudWaits &waits, const std::string &method,
                    const std::string &host, std::uint16_t port, const std::string &path, const std::string &body,
                    std::string &out);
// False (outputs unchanged) unless the body is a JSON object; data is null unless "data" is an object.
bool parse_cloud_reply(const std::string &body, std::int32_t &code, nlohmann::json &data);

// The reply's data object, or a value that is not an object for any other outcome.
nlohmann::json request_activation(const CloudSettings &settings, const CloudWaits &waits, const std::string &code,
                                  const std::string &product_key, const std::string &product_secret,
                                  const std::string &mac, std::uint32_t ts);
CloudReply request_platform_registration(const CloudSettings &settings, const CloudWaits &waits,
                                         const RegistrationInfo &info);
CloudReply request_private_registration(const CloudSettings &settings, const CloudWaits &waits,
                                        const RegistrationInfo &info);

} // namespace mv
