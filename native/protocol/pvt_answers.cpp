/*
 * Turns texts received on the LAN, or stored by the host, into JSON answers without keeping any
 * state between calls. Each answer parses its input into a JsonLite, tests the members it needs
 * and builds a fresh object, or returns empty text where silence is the answer. A failed parse
 * yields a null value whose lookups find nothing, so it can share the path of a missing member. A
 * binding request goes through the most steps: its form and sender are checked, then its
 * signature, and then the new binding is merged into the stored record.
 */
#include "protocol/pvt_answers.h"

#include "lan/pvt_protocol.h"

namespace mv::stateless {
namespace {

bool is_object(const JsonLite &value)
{
    return value.tag == JsonLite::Object;
}

bool is_number(const JsonLite *value)
{
    return value && value->tag == JsonLite::Number;
}

// A member as text; "undefined" is what some gateways store for an address they do not have.
std::string address_of(const JsonLite &record, std::string_view name)
{
    std::string text = JsonLite::as_text(record.find(name));
    return text == "undefined" ? std::string() : text;
}

JsonLite from_unsigned(std::uint32_t value)
{
    // Widening first keeps large ids positive: 4000000000 stays 4000000000 and does not wrap to a
    // negative number.
    return JsonLite::from_int(static_cast<std::int64_t>(value));
}

} // namespace

JsonLite reply_object(std::int64_t code, std::string_view msg)
{
    JsonLite reply = JsonLite::object();
    reply.set("code", JsonLite::from_int(code));
    reply.set("msg", JsonLite::from_text(std::string(msg)));
    return reply;
}

std::string check_signature(std::string_view secret, std::string_view query, std::int64_t now_s)
{
    return pvt::check_query(secret, query, now_s, pvt::TsText::leading_space);
}

JsonLite api_request_answer(std::string_view body)
{
    if (body.empty())
        return reply_object(500, "empty data");
    // The size is tested before parsing, so an oversized body costs no parse.
    if (body.size() > pvt::kMaxData)
        return reply_object(413, "too large");
    const JsonLite object = JsonLite::parse(body);
    if (!is_object(object))
        return reply_object(500, "wrong format data");
    std::string mid;
    // The whole body, byte for byte, is the payload unless a text "mid" comes with a "data"
    // member. A numeric "mid" counts as none: the answer then carries an empty mid and the full
    // body.
    std::string payload(body);
    const JsonLite *mid_member = object.find("mid");
    if (mid_member && mid_member->tag == JsonLite::String) {
        mid = mid_member->text;
        // The limit is in bytes, so a mid with non-ASCII characters reaches it sooner.
        if (mid.size() > 8)
            return reply_object(400, "wrong mid");
        if (const JsonLite *data = object.find("data"))
            payload = data->dump();
    }
    JsonLite answer = reply_object(200, "ok");
    answer.set("mid", JsonLite::from_text(std::move(mid)));
    answer.set("payload", JsonLite::from_text(std::move(payload)));
    return answer;
}

JsonLite merge_binding(std::string_view record, std::int64_t gateway, std::string_view ip, std::int64_t port)
{
    JsonLite merged = JsonLite::parse(record);
    // The stored password must not travel on with the new binding. A record that is not an object
    // is replaced by an empty one, so the three members below are present either way.
    if (is_object(merged))
        merged.members.erase("pwd");
    else
        merged = JsonLite::object();
    merged.set("gateway", JsonLite::from_int(gateway));
    merged.set("ip", JsonLite::from_text(std::string(ip)));
    merged.set("port", JsonLite::from_int(port));
    return merged;
}

std::string discovery_answer(std::string_view request, std::uint32_t device_id, std::uint32_t gateway_id,
                             std::uint32_t local_port)
{
    if (device_id == 0)
        return {};
    const JsonLite object = JsonLite::parse(request);
    const JsonLite *gateway = object.find("gateway");
    const JsonLite *port = object.find("port");
    // The type tests are strict: a port sent as the text "80" is refused. They also catch absent
    // members, so the reads below get real numbers.
    if (JsonLite::as_text(object.find("action")) != "discover" || !is_number(gateway) || !is_number(port))
        return {};
    // The request's values are only tested, never copied; the comparison is signed.
    const std::int64_t port_value = JsonLite::as_int(port);
    if (JsonLite::as_int(gateway) == 0 || port_value == 0 || port_value > 65535)
        return {};
    JsonLite answer = JsonLite::object();
    answer.set("device", from_unsigned(device_id));
    answer.set("gateway", from_unsigned(gateway_id));
    answer.set("port", from_unsigned(local_port));
    return answer.dump();
}

JsonLite gateway_settings(std::string_view record, bool protocol_wanted)
{
    const JsonLite object = JsonLite::parse(record);
    // The mere presence of "ip" decides this, even when it is empty. Without it, a stored gateway
    // or port is reported as 0.
    const bool external = object.find("ip") != nullptr;
    const std::int64_t gateway = external ? JsonLite::as_int(object.find("gateway")) : 0;
    const std::string ip = external ? JsonLite::as_text(object.find("ip")) : std::string();
    std::int64_t port = external ? JsonLite::as_int(object.find("port")) : 0;
    if (port == 0 && !ip.empty())
        port = 80;
    const bool ntp_auto = external && !ip.empty() && port > 0;
    std::string protocol;
    if (protocol_wanted) {
        protocol = JsonLite::as_text(object.find("proto"));
        if (protocol != "ws" && protocol != "tcp")
            protocol = "http";
    }
    JsonLite settings = JsonLite::object();
    settings.set("api", JsonLite::from_text(address_of(object, "api")));
    settings.set("external", JsonLite::from_bool(external));
    settings.set("gateway", JsonLite::from_int(gateway));
    settings.set("ip", JsonLite::from_text(ip));
    settings.set("ntp", JsonLite::from_text(ntp_auto ? "http://" + ip + ":" + std::to_string(port) + "/ntp"
                                                     : address_of(object, "ntp")));
    settings.set("ntp_auto", JsonLite::from_bool(ntp_auto));
    settings.set("port", JsonLite::from_int(port));
    settings.set("protocol", JsonLite::from_text(std::move(protocol)));
    return settings;
}

JsonLite notify_answer(const NotifyRequest &request)
{
    const JsonLite object = JsonLite::parse(request.body);
    const JsonLite *gateway_member = object.find("gateway");
    const JsonLite *ip_member = object.find("ip");
    const JsonLite *port_member = object.find("port");
    if (!is_number(gateway_member) || !ip_member || ip_member->tag != JsonLite::String || !is_number(port_member))
        return reply_object(400, "wrong format data");
    const std::int64_t gateway = JsonLite::as_int(gateway_member);
    // This refers into the parsed object, which has to stay alive until the merge below.
    const std::string &ip = ip_member->text;
    const std::int64_t port = JsonLite::as_int(port_member);
    // An address asks to bind and must equal the sender's own. An empty address with gateway 0 and
    // port 0 asks to unbind, which is accepted only from the address bound now. An empty address
    // with either number set is malformed.
    if (!ip.empty()) {
        // A negative port is no port: the host would store it as its binding.
        const bool valid = gateway != 0 && port > 0 && port <= 65535 && pvt::is_valid_ipv4(ip) && request.source
                           && *request.source == ip;
        if (!valid)
            return reply_object(400, "wrong format data");
    } else if (gateway != 0 || port != 0) {
        return reply_object(400, "wrong format data");
    } else if (!request.bound || request.bound_address.empty() || !request.source
               || *request.source != request.bound_address) {
        return reply_object(500, "wrong source");
    }
    // The signature comes last, so a malformed request gets its 400 whatever its signature. A
    // result other than "ok" is itself the message sent back.
    const std::string check = check_signature(request.secret, request.query, request.now_s);
    if (check != "ok")
        return reply_object(500, check);
    JsonLite answer = reply_object(200, "ok");
    // After an unbind request this record holds gateway 0, an empty ip and port 0, while its other
    // members except "pwd" survive.
    answer.set("merged", merge_binding(request.record, gateway, ip, port));
    answer.set("timestamp", JsonLite::from_text(JsonLite::as_text(object.find("ts"))));
    return answer;
}

JsonLite time_answer(std::string_view answer)
{
    // The raw answer stands as the stamp unless a 200 reply with a "data" object replaces it, so a
    // bare number sent as plain text works too.
    std::string stamp(answer);
    std::string milli;
    const JsonLite object = JsonLite::parse(answer);
    const JsonLite *data = object.find("data");
    if (JsonLite::as_int(object.find("code")) == 200 && data && is_object(*data)) {
        // "ts" takes precedence: when it is present, "stamp" and "milli" are not looked at and
        // milli stays empty.
        if (const JsonLite *ts = data->find("ts")) {
            stamp = JsonLite::as_text(ts);
        } else {
            stamp = JsonLite::as_text(data->find("stamp"));
            milli = JsonLite::as_text(data->find("milli"));
        }
    }
    JsonLite result = JsonLite::object();
    result.set("milli", JsonLite::from_text(std::move(milli)));
    result.set("stamp", JsonLite::from_text(std::move(stamp)));
    return result;
}

} // namespace mv::stateless
