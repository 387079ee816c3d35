// The private LAN protocol for hosts without a device object: the same rules the device's local server and
// link apply, as stateless texts in and out.
#include <optional>

#include "lan/pvt_protocol.h"
#include "morvane_device.h"
#include "protocol/export_conventions.h"
#include "protocol/pvt_answers.h"

using mv::arg_text;
using mv::produce_text;

extern "C" {

// Exposes the LAN rules as C functions that take plain strings and numbers and hold nothing
// between calls. The functions that yield text wrap their work in a lambda for produce_text, which
// is given the caller's buffer and its size, while the source and route checks return a number
// directly. Optional C pointers and integer flags are turned into views, booleans and an optional
// here, so that the code behind them does not deal with raw pointers.
MV_EXPORT int32_t mv_pvt_auth(const char *secret, const char *query, int64_t now, char *out, size_t cap)
{
    return produce_text(out, cap,
                        [&] { return mv::stateless::check_signature(arg_text(secret), arg_text(query), now); });
}

MV_EXPORT int32_t mv_pvt_query(const char *secret, int64_t now, char *out, size_t cap)
{
    return produce_text(out, cap, [&] { return mv::pvt::signed_query(arg_text(secret), now); });
}

MV_EXPORT int32_t mv_pvt_source_allowed(int32_t bound, const char *source, const char *gateway_address)
{
    // With no binding there is no gateway to compare with, so any source is accepted.
    if (bound == 0)
        return 1;
    // Bound but with no known address, nothing can match. The test must also come before the view
    // below, which cannot be built from a null pointer.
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
    return produce_text(out, cap, [&] { return mv::stateless::api_request_answer(arg_text(body)).dump(); });
}

MV_EXPORT int32_t mv_pvt_discovery(const char *request, uint32_t device_id, uint32_t gateway_id, uint32_t local_port,
                                   char *out, size_t cap)
{
    return produce_text(out, cap, [&] {
        // Null has to be caught here because the pointer converts straight to a string view; it
        // gives the same empty text as a datagram that deserves no answer.
        return request ? mv::stateless::discovery_answer(request, device_id, gateway_id, local_port) : std::string();
    });
}

MV_EXPORT int32_t mv_pvt_info(const char *record, int32_t protocol_wanted, char *out, size_t cap)
{
    return produce_text(out, cap,
                        [&] { return mv::stateless::gateway_settings(arg_text(record), protocol_wanted != 0).dump(); });
}

MV_EXPORT int32_t mv_pvt_merge_binding(const char *record, uint32_t gateway_id, const char *address, uint32_t port,
                                       char *out, size_t cap)
{
    return produce_text(out, cap, [&] {
        return mv::stateless::merge_binding(arg_text(record), gateway_id, arg_text(address), port).dump();
    });
}

MV_EXPORT int32_t mv_pvt_notify(const char *body, const char *query, const char *source, const char *secret,
                                int32_t bound_gateway, const char *bound_address, const char *record, int64_t now,
                                char *out, size_t cap)
{
    return produce_text(out, cap, [&] {
        mv::stateless::NotifyRequest request;
        request.body = arg_text(body);
        request.query = arg_text(query);
        // A null source stays unset, which differs from an empty one: notify_answer refuses both
        // binding and unbinding when the sender is unknown.
        if (source)
            request.source = std::string_view(source);
        request.secret = arg_text(secret);
        request.bound = bound_gateway != 0;
        request.bound_address = arg_text(bound_address);
        request.record = arg_text(record);
        request.now_s = now;
        // The request only borrows the caller's strings, so the answer is dumped to text of its
        // own before the request goes out of scope.
        return mv::stateless::notify_answer(request).dump();
    });
}

MV_EXPORT int32_t mv_pvt_ntp_response(const char *answer, char *out, size_t cap)
{
    return produce_text(out, cap, [&] { return mv::stateless::time_answer(arg_text(answer)).dump(); });
}

} // extern "C"
