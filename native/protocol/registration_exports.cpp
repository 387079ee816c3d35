// Provisioning requests built without a device: the same pieces the device's own exchanges use.
#include <string>
#include <string_view>

#include "connection/broker_choice.h"
#include "connection/cloud_request.h"
#include "core/query.h"
#include "morvane_device.h"
#include "protocol/export_conventions.h"
#include "protocol/json_lite.h"

namespace {

using mv::arg_text;
using mv::produce_text;

// Builds the requests a device sends to activate and register itself, and reads the reply, from
// plain C arguments. Each URL is made in the same order: the timestamp becomes text, the signature
// is computed over it, and both go into the query. The platform and private variants differ in
// their signature and address but share one helper for the query. The reply is reduced to a flat
// settings object whose connection members are filled only on success.
std::string activation_endpoint()
{
    std::string url = "http://" + std::string(MV_ACTIVATION_HOST);
    if (MV_ACTIVATION_PORT != 80)
        url += ":" + std::to_string(MV_ACTIVATION_PORT);
    return url + "/active/";
}

std::string registration_url(std::string prefix, int32_t bench, const char *product, int32_t device, const char *key,
                             const char *secret, const char *mode, int32_t time, const std::string &sign,
                             const std::string &ts)
{
    return mv::registration_query(prefix, bench, arg_text(product), device, arg_text(key), arg_text(secret),
                                  arg_text(mode), time != 0, sign, ts);
}

} // namespace

extern "C" {

MV_EXPORT int32_t mv_reg_active_request(const char *code, const char *product, const char *mac,
                                        const char *product_secret, int64_t ts, char *out, size_t cap)
{
    return produce_text(out, cap, [&] {
        // One text serves both the signature and the query; formatting it twice would risk signing
        // a different value from the one sent.
        const std::string ts_text = std::to_string(ts);
        // The product secret goes into the signature but is not among the pairs handed to the
        // query. The order of this list is part of what is signed.
        const std::string sign =
            mv::request_sign({arg_text(code), arg_text(product), arg_text(mac), arg_text(product_secret), ts_text});
        return mv::build_query(activation_endpoint(),
                               mv::activation_pairs(arg_text(code), arg_text(product), arg_text(mac), sign, ts_text));
    });
}

MV_EXPORT int32_t mv_reg_platform_payload(const char *board, const char *mcu, const char *firmware, const char *sdk,
                                          const char *network_type, char *out, size_t cap)
{
    return produce_text(out, cap, [&] {
        // The "$BOARD$" marker is cut out, so "ab$BOARD$" becomes "ab". Mind the order:
        // registration_body takes firmware before mcu and network type before sdk, the reverse of
        // the parameters here.
        return mv::registration_body(mv::replace_all(arg_text(board), "$BOARD$", ""), arg_text(firmware), arg_text(mcu),
                                     arg_text(network_type), arg_text(sdk));
    });
}

MV_EXPORT int32_t mv_reg_platform_url(const char *host, int32_t port, int32_t bench, const char *product,
                                      int32_t device, const char *key, const char *secret, const char *product_secret,
                                      const char *mode, int32_t time, int64_t ts, char *out, size_t cap)
{
    return produce_text(out, cap, [&] {
        const std::string ts_text = std::to_string(ts);
        // The product secret takes part in this signature, unlike the private one, and is not
        // passed on to the URL helper.
        const std::string sign = mv::platform_registration_sign(bench, arg_text(product), device, arg_text(key),
                                                                arg_text(secret), arg_text(product_secret), ts_text);
        const std::string path =
            registration_url("reg/v4/", bench, product, device, key, secret, mode, time, sign, ts_text);
        // The port is written even when it is 80, whereas the activation address leaves it out.
        return "http://" + std::string(arg_text(host)) + ":" + std::to_string(port) + "/" + path;
    });
}

MV_EXPORT int32_t mv_reg_private_url(const char *base, int32_t bench, const char *product, int32_t device,
                                     const char *key, const char *secret, const char *mode, int32_t time, int64_t ts,
                                     char *out, size_t cap)
{
    return produce_text(out, cap, [&] {
        const std::string ts_text = std::to_string(ts);
        const std::string sign =
            mv::private_registration_sign(bench, arg_text(product), device, arg_text(key), arg_text(secret), ts_text);
        return registration_url(std::string(arg_text(base)) + "/", bench, product, device, key, secret, mode, time,
                                sign, ts_text);
    });
}

MV_EXPORT int32_t mv_reg_response(const char *reply, char *out, size_t cap)
{
    return produce_text(out, cap, [&] {
        const mv::JsonLite parsed = mv::JsonLite::parse(arg_text(reply));
        // This points into parsed, which must outlive the reads below.
        const mv::JsonLite *data = parsed.tag == mv::JsonLite::Object ? parsed.find("data") : nullptr;
        const bool data_object = data && data->tag == mv::JsonLite::Object;
        // A true ok implies that data is an object, which is what lets the lines below dereference
        // it after testing ok alone.
        const bool ok =
            parsed.tag == mv::JsonLite::Object && mv::JsonLite::as_int(parsed.find("code")) == 200 && data_object;
        mv::JsonLite settings = mv::JsonLite::object();
        settings.set("client", mv::JsonLite::from_text(ok ? mv::JsonLite::as_text(data->find("client")) : ""));
        // The data and its delay are passed on even when the code is not 200, so a refusal can
        // still tell the caller how long to wait: code 500 with a delay of 30 gives ok false,
        // delay 30, port 0 and an empty client and server.
        if (data_object)
            settings.set("data", *data);
        settings.set("delay", mv::JsonLite::from_int(data_object ? mv::JsonLite::as_int(data->find("delay")) : 0));
        settings.set("ok", mv::JsonLite::from_bool(ok));
        settings.set("port", mv::JsonLite::from_int(ok ? mv::JsonLite::as_int(data->find("port")) : 0));
        settings.set("server", mv::JsonLite::from_text(ok ? mv::JsonLite::as_text(data->find("server")) : ""));
        return settings.dump();
    });
}

} // extern "C"
