// The private LAN protocol for hosts without a device object: the same rules the device's local server and
// link apply, as stateless texts in and out.
#include "lan/pvt_protocol.h"
#include "morvane_device.h"
#include "protocol/export_conventions.h"

using mv::arg_text;
using mv::json;
using mv::produce_text;

namespace {

std::string compact(const json &value)
{
    return mv::json_compact(value);
}

} // namespace

extern "C" {

MV_EXPORT int32_t mv_pvt_auth(const char *secret, const char *query, int64_t now, char *out, size_t cap)
{
    return produce_text(out, cap, [&] { return mv::pvt::check_query(arg_text(secret), arg_text(query), now); });
}

MV_EXPORT int32_t mv_pvt_query(const char *secret, int64_t now, char *out, size_t cap)
{
    return produce_text(out, cap, [&] { return mv::pvt::signed_query(arg_text(secret), now); });
}

MV_EXPORT int32_t mv_pvt_source_allowed(int32_t bound, const char *source, const char *gateway_address)
{
    if (bound == 0)
        return 1;
    if (!gateway_address)
        return 0;
    return arg_text(source) == std::string_view(gateway_address) ? 1 : 0;
}

MV_EXPORT int32_t mv_pvt_route(int32_t bound, uint32_t has_api, int32_t has_connection, int32_t kind)
{
    return mv::pvt::route(bound != 0, has_api != 0, has_connection != 0, kind);
}

MV_EXPORT int32_t mv_pvt_api_request(const char *body, char *out, size_t cap)
{
    return produce_text(out, cap, [&] {
        const mv::pvt::RequestBody request = mv::pvt::read_request_body(arg_text(body), false);
        if (!request.refusal.is_null())
            return compact(request.refusal);
        json answer = mv::pvt::reply(200, "ok");
        answer["mid"] = request.mid;
        answer["payload"] = request.payload;
        return compact(answer);
    });
}

MV_EXPORT int32_t mv_pvt_discovery(const char *request, uint32_t device_id, uint32_t gateway_id, uint32_t local_port,
                                   char *out, size_t cap)
{
    return produce_text(out, cap, [&] {
        return request ? mv::pvt::discovery_answer(request, device_id, gateway_id, local_port) : std::string();
    });
}

MV_EXPORT int32_t mv_pvt_info(const char *record, int32_t protocol_wanted, char *out, size_t cap)
{
    return produce_text(out, cap, [&] {
        const mv::pvt::GatewaySettings s = mv::pvt::read_gateway_info(arg_text(record));
        return compact(json{{"api", s.api},
                            {"external", s.external},
                            {"gateway", s.gateway},
                            {"ip", s.ip},
                            {"ntp", s.ntp},
                            {"ntp_auto", s.ntp_auto},
                            {"port", s.port},
                            {"protocol", protocol_wanted != 0 ? s.protocol : std::string()}});
    });
}

MV_EXPORT int32_t mv_pvt_merge_binding(const char *record, uint32_t gateway_id, const char *address, uint32_t port,
                                       char *out, size_t cap)
{
    return produce_text(out, cap, [&] {
        return compact(mv::pvt::merge_binding(arg_text(record), gateway_id, arg_text(address), port));
    });
}

MV_EXPORT int32_t mv_pvt_notify(const char *body, const char *query, const char *source, const char *secret,
                                int32_t bound_gateway, const char *bound_address, const char *record, int64_t now,
                                char *out, size_t cap)
{
    return produce_text(out, cap, [&] {
        const mv::pvt::NotifyRequest notify = mv::pvt::read_notify(arg_text(body), arg_text(source), source != nullptr,
                                                                   bound_gateway != 0, arg_text(bound_address));
        if (!notify.refusal.is_null())
            return compact(notify.refusal);
        const std::string check = mv::pvt::check_query(arg_text(secret), arg_text(query), now);
        if (check != "ok")
            return mv::pvt::reply_text(500, check);
        json answer = mv::pvt::reply(200, "ok");
        answer["merged"] =
            mv::pvt::merge_binding(arg_text(record), static_cast<uint32_t>(notify.gateway), notify.ip, notify.port);
        answer["timestamp"] = notify.ts;
        return compact(answer);
    });
}

MV_EXPORT int32_t mv_pvt_ntp_response(const char *answer, char *out, size_t cap)
{
    return produce_text(out, cap, [&] {
        const mv::pvt::TimeAnswer time = mv::pvt::read_time_answer(arg_text(answer), arg_text(answer));
        return compact(json{{"milli", time.milli}, {"stamp", time.stamp}});
    });
}

} // extern "C"
