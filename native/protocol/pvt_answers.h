// The private LAN checks and answers of the stateless family, built on its own JSON value: numbers and the
// other members of a record pass through exactly as written, and integers are read by JsonLite::as_int.
// The device's own server applies the same wire rules with its JSON library (lan/pvt_protocol.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json_lite.h"

namespace mv::stateless {

// {"code":code,"msg":msg}
JsonLite reply_object(std::int64_t code, std::string_view msg);

// The receiver's signature check with the clock in seconds; ts may carry leading white space.
std::string check_signature(std::string_view secret, std::string_view query, std::int64_t now_s);

// A local API request body checked and answered at once: a refusal, or 200 with "mid" and "payload".
JsonLite api_request_answer(std::string_view body);

// The record's members except "pwd", with "gateway", "ip" and "port" replaced.
JsonLite merge_binding(std::string_view record, std::int64_t gateway, std::string_view ip, std::int64_t port);

// The answer to a discovery datagram, or empty when it deserves none.
std::string discovery_answer(std::string_view request, std::uint32_t device_id, std::uint32_t gateway_id,
                             std::uint32_t local_port);

// The stored "gateway_info" record, normalised; "protocol" stays empty unless it is wanted.
JsonLite gateway_settings(std::string_view record, bool protocol_wanted);

// A binding request checked against the host's binding; on success "merged" is the record to store.
struct NotifyRequest {
    std::string_view body;
    std::string_view query;
    std::optional<std::string_view> source; // none when the host does not know it
    std::string_view secret;
    bool bound = false;
    std::string_view bound_address;
    std::string_view record;
    std::int64_t now_s = 0;
};
JsonLite notify_answer(const NotifyRequest &request);

// {"milli","stamp"} out of a gateway's time answer; the whole answer is the stamp when it carries none.
JsonLite time_answer(std::string_view answer);

} // namespace mv::stateless
