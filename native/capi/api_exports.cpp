// API requests over MQTT through the exported interface.
#include "capi/export_frame.h"
#include "morvane_device.h"

using namespace mv;
using namespace mv::capi;

extern "C" {

int32_t mv_api_request(uint64_t handle, const char *method, size_t method_len, const char *url, size_t url_len,
                       const char *headers, size_t headers_len, const char *body, size_t body_len,
                       const char *content_type, size_t content_type_len, int32_t timeout_ms)
{
    const TextIn method_in{method, method_len}, url_in{url, url_len}, headers_in{headers, headers_len},
        body_in{body, body_len}, type_in{content_type, content_type_len};
    // Comes before the handle look-up, so a null pointer with a non-zero length answers -1 even
    // for an unknown handle. Null with length 0 counts as an empty text.
    if (any_bad(method_in, url_in, headers_in, body_in, type_in))
        return kBadArgument;
    return with_device(handle, [&](MorvaneDevice &d) {
        // A negative time-out becomes a huge one and is refused with the range check.
        return d.api.request(method_in.str(), url_in.str(), headers_in.str(), body_in.str(), type_in.str(),
                             static_cast<uint32_t>(timeout_ms));
    });
}

int32_t mv_api_pending(uint64_t handle)
{
    // 1 or 0 for a known device; errors are negative, so a caller must not take every non-zero
    // result for yes.
    return with_device(handle, [](MorvaneDevice &d) { return d.api.pending() ? 1 : 0; });
}

int32_t mv_api_on_response(uint64_t handle, mv_two_number_two_text_fn fn, uintptr_t user)
{
    return with_device(handle, [&](MorvaneDevice &d) {
        ApiResponseCallback callback;
        if (fn) {
            // fn and user are captured by value because the callback is used after this call has
            // returned. Negative numbers keep their bits: -1 reaches the application as
            // 4294967295. The text pointers belong to the strings passed in, so the application
            // must copy what it wants to keep.
            callback = [fn, user](int32_t code, int32_t status, const std::string &data, const std::string &message) {
                fn(user, static_cast<uint32_t>(code), static_cast<uint32_t>(status), data.c_str(), message.c_str());
            };
        }
        return d.api.on_response(std::move(callback));
    });
}

} // extern "C"
