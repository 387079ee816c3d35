/*
 * Turns the protocol's texts into checked values and back, keeping no state between calls: time,
 * secret and binding details come in as arguments. On the signature side, signed_query builds the
 * text that check_query takes apart with query_value and passes to check_signature. The JSON
 * readers look fields up through member and report bad input in the result, as a refusal object,
 * an empty text or default values. A caller must therefore test refusal before it uses the other
 * fields of a RequestBody or NotifyRequest.
 */
#include "lan/pvt_protocol.h"

#include "core/md5.h"

#include <algorithm>
#include <cctype>

namespace mv::pvt {
namespace {

// Gives null for a non-object too, so callers can pass a parse result without testing it first.
// The pointer leads into object and is valid only while that object lives, so never pass a
// temporary.
const json *member(const json &object, const char *name)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::string text_of(const json &object, const char *name)
{
    const json *value = member(object, name);
    return value ? json_to_text(*value) : std::string();
}

// "undefined" is what some gateways store for an address they do not have.
std::string address_of(const json &object, const char *name)
{
    std::string text = text_of(object, name);
    return text == "undefined" ? std::string() : text;
}

// A whole decimal integer with an optional sign; false for anything else. Values beyond 18 digits saturate,
// far outside any time window.
bool read_whole_integer(std::string_view text, TsText form, std::int64_t &out)
{
    std::size_t i = 0;
    if (form == TsText::leading_space)
        while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
            ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // A text of only a sign or blanks ends here. On every failure out keeps its old value.
    if (i == text.size())
        return false;
    constexpr std::int64_t kCap = 999'999'999'999'999'999;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        // The cap is tested before multiplying, so value cannot overflow: 17 nines still grow to
        // 18 nines, while any larger value jumps to kCap and stays there for the remaining digits.
        value = value > kCap / 10 ? kCap : value * 10 + (text[i] - '0');
    }
    out = negative ? -value : value;
    return true;
}

} // namespace

std::string query_value(std::string_view query, std::string_view name)
{
    // The added "&" lets the first parameter match like later ones and stops "sign" from matching
    // inside "xsign=". With "sign=ab&ts=5" and name "ts", the needle "&ts=" yields "5". A leading
    // "?" must already be gone, since "&?sign=" does not match "&sign=". A missing parameter and
    // an empty one both give an empty text.
    const std::string haystack = "&" + std::string(query);
    const std::string needle = "&" + std::string(name) + "=";
    const std::size_t at = haystack.find(needle);
    if (at == std::string::npos)
        return {};
    const std::size_t begin = at + needle.size();
    const std::size_t end = haystack.find('&', begin);
    return haystack.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

bool is_valid_ipv4(std::string_view text)
{
    if (text == "0.0.0.0")
        return false;
    int parts = 0;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t dot = text.find('.', pos);
        const std::string_view part =
            text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        // Empty parts catch doubled, leading and trailing dots. The limit of three characters also
        // keeps value at 999 or less, so the sum below cannot overflow.
        if (part.empty() || part.size() > 3)
            return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255 || ++parts > 4)
            return false;
        if (dot == std::string_view::npos)
            break;
        pos = dot + 1;
    }
    return parts == 4;
}

bool equal_constant_time(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Differences are collected over the whole length instead of returning at the first one, so
    // the running time does not show how many leading bytes were right.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string check_signature(std::string_view secret, std::string_view sign, std::string_view ts, std::int64_t now_s,
                            TsText form)
{
    // An empty secret switches the check off: sign and ts are not even looked at.
    if (secret.empty())
        return "ok";
    if (sign.empty())
        return "missing sign";
    if (ts.empty())
        return "missing ts";
    // With a set clock every ts must lie in the window, "0" too: a signature over "0" would never expire.
    if (now_s >= kClockSetSeconds) {
        std::int64_t sent = 0;
        if (!read_whole_integer(ts, form, sent))
            return "expired";
        // The window is inclusive and runs both ways. With now_s 1700000500, a ts of 1700000200
        // has age 300 and passes, 1700000199 is expired, and a sender's clock may also run up to
        // 300 seconds ahead.
        const std::int64_t age = now_s - sent;
        if (age < -kSignWindowSeconds || age > kSignWindowSeconds)
            return "expired";
    }
    // The hash covers ts exactly as it was received, not the parsed number. Hashing the number
    // instead would reject a sender that signed "+5" or a padded text.
    const std::string expected = md5_hex(std::string(secret) + "." + std::string(ts));
    return equal_constant_time(sign, expected) ? "ok" : "wrong sign";
}

std::string check_query(std::string_view secret, std::string_view query, std::int64_t now_s, TsText form)
{
    return check_signature(secret, query_value(query, "sign"), query_value(query, "ts"), now_s, form);
}

std::string signed_query(std::string_view secret, std::int64_t now_s)
{
    if (secret.empty())
        return {};
    // Without a set clock the sender signs "0". A receiver whose own clock is unset makes no time
    // test and can accept it, while one with a set clock answers "expired".
    const std::string ts = std::to_string(now_s >= kClockSetSeconds ? now_s : 0);
    return "?sign=" + md5_hex(std::string(secret) + "." + ts) + "&ts=" + ts;
}

json reply(int code, std::string_view msg)
{
    return json{{"code", code}, {"msg", std::string(msg)}};
}

std::string reply_text(int code, std::string_view msg)
{
    return json_compact(reply(code, msg));
}

RequestBody read_request_body(std::string_view body)
{
    RequestBody r;
    if (body.empty()) {
        r.refusal = reply(500, "empty data");
        return r;
    }
    // The limit applies to the raw body and comes before parsing: 960 bytes pass, 961 are refused.
    if (body.size() > kMaxData) {
        r.refusal = reply(413, "too large");
        return r;
    }
    const json object = parse_json_object(body);
    if (!object.is_object()) {
        r.refusal = reply(500, "wrong format data");
        return r;
    }
    const json *mid = member(object, "mid");
    if (mid && mid->is_string())
        r.mid = mid->get<std::string>();
    // The length is counted in bytes, and r.mid stays filled in this refusal. A mid that is not a
    // string leaves r.mid empty and so passes.
    if (r.mid.size() > 8) {
        r.refusal = reply(400, "wrong mid");
        return r;
    }
    const json *data = member(object, "data");
    // The test is on the presence of both members, not on r.mid. {"mid":"a1","data":{"x":1}} gives
    // the payload {"x":1}, while a body without "data" is passed on whole, its mid included.
    r.payload = mid && data ? json_compact(*data) : std::string(body);
    return r;
}

NotifyRequest read_notify(std::string_view body, std::string_view source, bool source_known, bool bound,
                          std::string_view bound_address)
{
    NotifyRequest n;
    const json object = parse_json_object(body);
    const json *gateway = member(object, "gateway");
    const json *ip = member(object, "ip");
    const json *port = member(object, "port");
    if (!gateway || !gateway->is_number() || !ip || !ip->is_string() || !port || !port->is_number()) {
        n.refusal = reply(400, "wrong format data");
        return n;
    }
    n.gateway = static_cast<std::uint64_t>(json_to_int64(*gateway));
    n.ip = ip->get<std::string>();
    n.port = json_to_int64(*port);
    n.ts = text_of(object, "ts");
    // A filled ip asks for a binding, an empty one for its removal. For a binding, the sender's
    // address must equal ip, so a gateway can name only itself.
    if (!n.ip.empty()) {
        // A negative port is no port either.
        const bool valid =
            n.gateway != 0 && n.port > 0 && n.port <= 65535 && is_valid_ipv4(n.ip) && source_known && source == n.ip;
        if (!valid)
            n.refusal = reply(400, "wrong format data");
        return n;
    }
    // A removal must carry zero for both gateway and port. A half-filled request is refused rather
    // than read as a removal.
    if (n.gateway != 0 || n.port != 0) {
        n.refusal = reply(400, "wrong format data");
        return n;
    }
    if (!bound || bound_address.empty() || !source_known || source != bound_address)
        n.refusal = reply(500, "wrong source");
    return n;
}

GatewaySettings read_gateway_info(std::string_view record)
{
    GatewaySettings s;
    const json object = parse_json_object(record);
    // The presence of "ip" decides, not its content: an empty "ip" still makes the record
    // external, but leaves ntp_auto false below.
    s.external = member(object, "ip") != nullptr;
    if (s.external) {
        const json *gateway = member(object, "gateway");
        const json *port = member(object, "port");
        s.gateway = gateway ? json_to_uint(*gateway) : 0;
        s.ip = text_of(object, "ip");
        s.port = port ? json_to_int(*port) : 0;
        if (s.port == 0 && !s.ip.empty())
            s.port = 80;
    }
    s.api = address_of(object, "api");
    s.ntp_auto = s.external && !s.ip.empty() && s.port > 0;
    // This relies on the default port set above: an ip stored without a port gets 80, so the time
    // address is still derived from it. A derived address takes precedence over the record's own
    // "ntp".
    s.ntp = s.ntp_auto ? "http://" + s.ip + ":" + std::to_string(s.port) + "/ntp" : address_of(object, "ntp");
    const std::string proto = text_of(object, "proto");
    s.protocol = proto == "ws" || proto == "tcp" ? proto : "http";
    return s;
}

json merge_binding(std::string_view record, std::uint32_t gateway, std::string_view ip, std::int64_t port)
{
    json merged = json::object();
    const json object = parse_json_object(record);
    if (object.is_object())
        for (const auto &[key, value] : object.items())
            if (key != "pwd")
                merged[key] = value;
    // These are written after the copy so that they replace old values. If the record is not an
    // object, they are the whole result.
    merged["gateway"] = gateway;
    merged["ip"] = std::string(ip);
    merged["port"] = port;
    return merged;
}

std::string discovery_answer(std::string_view request, std::uint32_t device_id, std::uint32_t gateway_id,
                             std::uint32_t local_port)
{
    if (device_id == 0)
        return {};
    const json object = parse_json_object(request);
    const json *gateway = member(object, "gateway");
    const json *port = member(object, "port");
    // A malformed request gets silence, not an error reply. The gateway number in the request is
    // only tested; the answer carries the gateway_id passed in by the caller.
    if (text_of(object, "action") != "discover" || !gateway || !gateway->is_number() || !port || !port->is_number())
        return {};
    const std::int64_t port_value = json_to_int64(*port);
    if (json_to_int64(*gateway) == 0 || port_value == 0 || port_value > 65535)
        return {};
    return json_compact(json{{"device", device_id}, {"gateway", gateway_id}, {"port", local_port}});
}

TimeAnswer read_time_answer(std::string_view answer, std::string_view fallback_stamp)
{
    TimeAnswer t{std::string(fallback_stamp), {}};
    const json object = parse_json_object(answer);
    const json *code = member(object, "code");
    const json *data = member(object, "data");
    if (!code || json_to_int(*code) != 200 || !data || !data->is_object())
        return t;
    // "ts" wins over "stamp", and milli then stays empty. The fallback stamp survives in the early
    // return above.
    if (member(*data, "ts")) {
        t.stamp = text_of(*data, "ts");
    } else {
        t.stamp = text_of(*data, "stamp");
        t.milli = text_of(*data, "milli");
    }
    return t;
}

int route(bool bound, bool has_api, bool has_connection, std::int32_t topic)
{
    // A binding excludes the other routes. Unbound with an api address and a connection, topic 2
    // gives 2 + 4 = 6 and any other topic gives 2; a result of 0 means that no route applies.
    if (bound)
        return 1;
    int bits = has_api ? 2 : 0;
    if (has_connection && topic == 2)
        bits |= 4;
    return bits;
}

bool parse_url(std::string_view url, std::string &host, std::uint16_t &port, std::string &path)
{
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size() || url.substr(0, scheme.size()) != scheme)
        return false;
    const std::string_view rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    std::string_view host_part = rest.substr(0, slash);
    // The path keeps any query text. path and port are written before the port is checked, so
    // after a false return their contents must not be used.
    path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    port = 80;
    const std::size_t colon = host_part.rfind(':');
    if (colon != std::string_view::npos) {
        std::uint32_t value = 0;
        for (std::size_t i = colon + 1; i < host_part.size() && std::isdigit(static_cast<unsigned char>(host_part[i]));
             ++i) {
            value = value * 10 + static_cast<std::uint32_t>(host_part[i] - '0');
            // Testing inside the loop keeps value small enough for the next multiplication,
            // however many digits follow. A colon with no digit after it leaves 0 and is refused
            // below.
            if (value > 65535)
                return false;
        }
        if (value == 0)
            return false;
        port = static_cast<std::uint16_t>(value);
        host_part = host_part.substr(0, colon);
    }
    host = std::string(host_part);
    return !host.empty();
}

bool is_device_not_found(int status, const json &answer)
{
    // The gateway reports this error inside a successful HTTP answer, so the status alone is not
    // enough. Both code and msg must match.
    const json *code = member(answer, "code");
    const json *msg = member(answer, "msg");
    return status == 200 && code && json_to_int(*code) == 404 && msg && json_to_text(*msg) == "device_not_found";
}

std::string find_header(std::string_view head, std::string_view name)
{
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = head.find("\r\n", pos);
        const std::string_view line =
            head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // Requiring the colon right at name.size() makes the whole name match, so "Host" does not
        // find "Hostname:". It also keeps std::equal from reading past a short line.
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon == name.size()
            && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               })) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            return std::string(value);
        }
        if (end == std::string_view::npos)
            return {};
        pos = end + 2;
    }
}

std::string cut_utf8(std::string_view text, std::size_t max)
{
    if (text.size() <= max)
        return std::string(text);
    // text[cut] is the first byte left out; if it is a continuation byte, the cut lies inside a
    // character and moves back. Two bytes of "aé", which has three, would split the "é", so only
    // "a" remains.
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut));
}

} // namespace mv::pvt
