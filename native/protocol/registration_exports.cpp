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

std::string_view text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// Names go as they are, values percent-encoded; "?" only when the base holds none yet.
std::string append_query(std::string base, const mv::QueryPairs& pairs) {
  for (const auto& [name, value] : pairs) {
    base.push_back(base.find('?') == std::string::npos ? '?' : '&');
    base += name;
    base += '=';
    base += mv::percent_encode(value);
  }
  return base;
}

std::string activation_endpoint() {
  std::string url = "http://" + std::string(MV_ACTIVATION_HOST);
  if (MV_ACTIVATION_PORT != 80) url += ":" + std::to_string(MV_ACTIVATION_PORT);
  return url + "/active/";
}

std::string registration_url(std::string prefix, int32_t bench, const char* product, int32_t device,
                             const char* key, const char* secret, const char* mode, int32_t time,
                             const std::string& sign, const std::string& ts) {
  std::string url = append_query(
      std::move(prefix), mv::registration_pairs(bench, text(product), device, text(key), text(secret), text(mode)));
  if (time != 0) url += "&time";
  return append_query(std::move(url), {{"sign", sign}, {"ts", ts}});
}

template <class Build>
int32_t produce(char* out, size_t cap, Build&& build) {
  try {
    return mv::copy_to_buffer(build(), out, cap);
  } catch (...) {
    return -1;
  }
}

}  // namespace

extern "C" {

MV_EXPORT int32_t mv_reg_active_request(const char* code, const char* product, const char* mac,
                                        const char* product_secret, int64_t ts, char* out, size_t cap) {
  return produce(out, cap, [&] {
    const std::string ts_text = std::to_string(ts);
    const std::string sign = mv::request_sign({text(code), text(product), text(mac), text(product_secret), ts_text});
    return append_query(activation_endpoint(),
                        mv::activation_pairs(text(code), text(product), text(mac), sign, ts_text));
  });
}

MV_EXPORT int32_t mv_reg_platform_payload(const char* board, const char* mcu, const char* firmware, const char* sdk,
                                          const char* network_type, char* out, size_t cap) {
  return produce(out, cap, [&] {
    return mv::registration_body(mv::replace_all(text(board), "$BOARD$", ""), text(firmware), text(mcu),
                                 text(network_type), text(sdk));
  });
}

MV_EXPORT int32_t mv_reg_platform_url(const char* host, int32_t port, int32_t bench, const char* product,
                                      int32_t device, const char* key, const char* secret, const char* product_secret,
                                      const char* mode, int32_t time, int64_t ts, char* out, size_t cap) {
  return produce(out, cap, [&] {
    const std::string ts_text = std::to_string(ts);
    const std::string sign = mv::platform_registration_sign(bench, text(product), device, text(key), text(secret),
                                                            text(product_secret), ts_text);
    const std::string path = registration_url("reg/v4/", bench, product, device, key, secret, mode, time, sign, ts_text);
    return "http://" + std::string(text(host)) + ":" + std::to_string(port) + "/" + path;
  });
}

MV_EXPORT int32_t mv_reg_private_url(const char* base, int32_t bench, const char* product, int32_t device,
                                     const char* key, const char* secret, const char* mode, int32_t time, int64_t ts,
                                     char* out, size_t cap) {
  return produce(out, cap, [&] {
    const std::string ts_text = std::to_string(ts);
    const std::string sign =
        mv::private_registration_sign(bench, text(product), device, text(key), text(secret), ts_text);
    return registration_url(std::string(text(base)) + "/", bench, product, device, key, secret, mode, time, sign,
                            ts_text);
  });
}

MV_EXPORT int32_t mv_reg_response(const char* reply, char* out, size_t cap) {
  return produce(out, cap, [&] {
    const mv::JsonLite parsed = mv::JsonLite::parse(text(reply));
    const mv::JsonLite* data = parsed.tag == mv::JsonLite::Object ? parsed.find("data") : nullptr;
    const bool data_object = data && data->tag == mv::JsonLite::Object;
    const bool ok = parsed.tag == mv::JsonLite::Object &&
                    mv::JsonLite::as_int(parsed.find("code")) == 200 && data_object;
    mv::JsonLite settings = mv::JsonLite::object();
    settings.set("client", mv::JsonLite::from_text(ok ? mv::JsonLite::as_text(data->find("client")) : ""));
    if (data_object) settings.set("data", *data);
    settings.set("delay", mv::JsonLite::from_int(data_object ? mv::JsonLite::as_int(data->find("delay")) : 0));
    settings.set("ok", mv::JsonLite::from_bool(ok));
    settings.set("port", mv::JsonLite::from_int(ok ? mv::JsonLite::as_int(data->find("port")) : 0));
    settings.set("server", mv::JsonLite::from_text(ok ? mv::JsonLite::as_text(data->find("server")) : ""));
    return settings.dump();
  });
}

}  // extern "C"
