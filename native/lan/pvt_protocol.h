// The private LAN protocol's rules as pure functions over texts: request signatures on both sides, the reply
// objects, the checks of a request body and of a binding request, the gateway settings record, discovery
// answers and time answers. The device's local server and the stateless mv_pvt_* exports share them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/text_json.h"

namespace mv::pvt {

inline constexpr std::size_t kMaxData = 960;
inline constexpr std::int64_t kClockSetSeconds = 1'700'000'000;
inline constexpr std::int64_t kSignWindowSeconds = 300;

// The value after the first "&name=" in "&" + query, up to the next "&"; nothing is decoded.
std::string query_value(std::string_view query, std::string_view name);
// Four dot-separated parts of 1 to 3 digits, each at most 255, and not "0.0.0.0".
bool is_valid_ipv4(std::string_view text);
// Equal bytes and length, in a time that depends only on the lengths.
bool equal_constant_time(std::string_view a, std::string_view b);

// How ts must read for the time test: a whole decimal integer with an optional sign, and with leading_space
// white space (space, tab, LF, VT, FF, CR) before it.
enum class TsText { exact, leading_space };

// The receiver's check: "ok", "missing sign", "missing ts", "expired" or "wrong sign". now_s is the receiver's
// wall clock in seconds; below kClockSetSeconds it counts as not set and no time test is made.
std::string check_signature(std::string_view secret, std::string_view sign, std::string_view ts, std::int64_t now_s,
                            TsText form = TsText::exact);
std::string check_query(std::string_view secret, std::string_view query, std::int64_t now_s,
                        TsText form = TsText::exact);
// "?sign=...&ts=..." for the sender, or empty when the secret is empty.
std::string signed_query(std::string_view secret, std::int64_t now_s);

// {"code":code,"msg":msg}
json reply(int code, std::string_view msg);
std::string reply_text(int code, std::string_view msg);

// A local request body as the device takes it: a refusal (a reply object) or the mid and payload.
struct RequestBody {
    json refusal;    // null when the body was taken
    std::string mid; // the text "mid", empty when the body named none
    std::string payload;
};
// A "mid" of any type together with "data" makes "data" the payload.
RequestBody read_request_body(std::string_view body);

// A binding request ("notify") after its body and source checks; the signature is tested by the caller.
struct NotifyRequest {
    json refusal; // null when taken
    std::uint64_t gateway = 0;
    std::string ip;
    std::int64_t port = 0;
    std::string ts; // the body's "ts" as text
};
// bound: the device holds a binding from bound_address (unbinding is taken only from there).
NotifyRequest read_notify(std::string_view body, std::string_view source, bool source_known, bool bound,
                          std::string_view bound_address);

// The stored "gateway_info" record, normalised.
struct GatewaySettings {
    bool external = false; // the record has "ip"
    std::uint32_t gateway = 0;
    std::string ip;
    std::int32_t port = 0;
    std::string api;
    std::string ntp;
    bool ntp_auto = false;
    std::string protocol; // "http", "ws" or "tcp"
};
GatewaySettings read_gateway_info(std::string_view record);
// The record's members except "pwd", with "gateway", "ip" and "port" replaced.
json merge_binding(std::string_view record, std::uint32_t gateway, std::string_view ip, std::int64_t port);

// The answer to a discovery datagram, or empty when it deserves none.
std::string discovery_answer(std::string_view request, std::uint32_t device_id, std::uint32_t gateway_id,
                             std::uint32_t local_port);

// stamp and milli from a gateway's time answer; fallback_stamp when the answer carries none.
struct TimeAnswer {
    std::string stamp;
    std::string milli;
};
TimeAnswer read_time_answer(std::string_view answer, std::string_view fallback_stamp);

// Route bits of an outgoing message: 1 bound gateway, 2 api address, 4 long connection.
int route(bool bound, bool has_api, bool has_connection, std::int32_t topic);

// "http://host[:port][/path]"; false for another scheme, an empty host or a port outside 1..65535.
bool parse_url(std::string_view url, std::string &host, std::uint16_t &port, std::string &path);
// HTTP 200 with {"code":404,"msg":"device_not_found"}.
bool is_device_not_found(int status, const json &answer);

// The value of the first header line whose name matches, leading blanks removed; empty when none.
std::string find_header(std::string_view head, std::string_view name);

// At most max bytes of text, cut back to the start of a UTF-8 character.
std::string cut_utf8(std::string_view text, std::size_t max);

} // namespace mv::pvt
