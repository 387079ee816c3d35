/*
 * Carries out the device's activation and registration requests and builds the signed queries they
 * send. Each request turns its timestamp into text once, uses that text in both signature and
 * query, sends it through cloud_exchange with at most one repeat, and unwraps the "code" and
 * "data" envelope with parse_cloud_reply. The functions keep no state between calls; pausing and
 * aborting are supplied by the caller through CloudWaits. Failure shows as a value that is not an
 * object, or as a CloudReply whose ok is still false.
 */
#include "connection/cloud_request.h"

#include "core/http_client.h"
#include "core/md5.h"
#include "core/query.h"
#include "core/text_json.h"

namespace mv {

namespace {

std::string member_text(const json &object, const char *name)
{
    auto it = object.find(name);
    return it == object.end() ? std::string() : json_to_text(*it);
}

// A missing member counts as 0, so a reply without "code" fails the callers' test for 200.
int32_t member_int(const json &object, const char *name)
{
    auto it = object.find(name);
    return it == object.end() ? 0 : json_to_int(*it);
}

} // namespace

std::string request_sign(std::initializer_list<std::string_view> values)
{
    std::string joined;
    bool first = true;
    for (std::string_view v : values) {
        // The dot goes before every value but the first, and empty values keep theirs: "a", "",
        // "b" are signed as "a..b". The receiver must join the same values in the same order.
        if (!first)
            joined.push_back('.');
        joined.append(v);
        first = false;
    }
    return md5_hex(joined);
}

QueryPairs activation_pairs(std::string_view code, std::string_view product, std::string_view mac,
                            std::string_view sign, std::string_view ts)
{
    return {{"code", std::string(code)},
            {"product", std::string(product)},
            {"mac", std::string(mac)},
            {"sign", std::string(sign)},
            {"ts", std::string(ts)}};
}

QueryPairs registration_pairs(std::int32_t bench, std::string_view product, std::int32_t device, std::string_view key,
                              std::string_view secret, std::string_view mode)
{
    // Numbers are written with to_string here and in the signing functions, so the text sent
    // matches the text signed.
    return {{"bench", std::to_string(bench)}, {"product", std::string(product)}, {"device", std::to_string(device)},
            {"key", std::string(key)},        {"secret", std::string(secret)},   {"mode", std::string(mode)}};
}

std::string platform_registration_sign(std::int32_t bench, std::string_view product, std::int32_t device,
                                       std::string_view key, std::string_view secret, std::string_view product_secret,
                                       std::string_view ts)
{
    // The list passed on holds only views; b and d own the digits they point at.
    const std::string b = std::to_string(bench), d = std::to_string(device);
    return request_sign({b, product, d, key, secret, product_secret, ts});
}

std::string private_registration_sign(std::int32_t bench, std::string_view product, std::int32_t device,
                                      std::string_view key, std::string_view secret, std::string_view ts)
{
    const std::string b = std::to_string(bench), d = std::to_string(device);
    return request_sign({b, product, d, key, secret, ts});
}

std::string registration_body(std::string_view board, std::string_view firmware, std::string_view mcu,
                              std::string_view network_type, std::string_view sdk)
{
    // This JSON type keeps members sorted by name, so the order of the assignments does not affect
    // the body.
    json body = json::object();
    body["board"] = std::string(board);
    body["firmware"] = std::string(firmware);
    body["mcu"] = std::string(mcu);
    body["network_type"] = std::string(network_type);
    body["sdk"] = std::string(sdk);
    return json_compact(body);
}

bool cloud_exchange(const CloudSettings &settings, const CloudWaits &waits, const std::string &method,
                    const std::string &host, std::uint16_t port, const std::string &path, const std::string &body,
                    std::string &out)
{
    // Any failure leads to the second attempt, a status other than 200 included, so the server may
    // receive the same request twice. On a false return, out keeps its old content.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The pause is called only before the second attempt and must be set by then. When it is
        // cut short, the repeat is given up so that closing is not held up.
        if (attempt > 0 && !waits.pause(settings.exchange_pause_ms))
            return false;
        HttpResponse response;
        // A 200 answer with an empty body counts as a failed attempt.
        if (http_exchange(method, host, port, path, body, settings.exchange_timeout_ms, response, waits.abort)
            && response.status == 200 && !response.body.empty()) {
            out = std::move(response.body);
            return true;
        }
    }
    return false;
}

bool parse_cloud_reply(const std::string &body, std::int32_t &code, json &data)
{
    const json reply = parse_json_object(body);
    if (!reply.is_object())
        return false;
    code = member_int(reply, "code");
    auto it = reply.find("data");
    // Any other type of "data" becomes null, so callers need just is_object(). For
    // {"code":200,"data":[1]} the result is true, code 200 and null data.
    data = it != reply.end() && it->is_object() ? *it : json();
    return true;
}

json request_activation(const CloudSettings &settings, const CloudWaits &waits, const std::string &code,
                        const std::string &product_key, const std::string &product_secret, const std::string &mac,
                        std::uint32_t ts)
{
    const std::string ts_text = std::to_string(ts);
    // The product secret goes into the signature but not into the query built next.
    const std::string sign = request_sign({code, product_key, mac, product_secret, ts_text});
    const std::string path = build_query("/active/", activation_pairs(code, product_key, mac, sign, ts_text));
    std::string body;
    if (!cloud_exchange(settings, waits, "GET", settings.activation_host, settings.activation_port, path, "", body))
        return json::value_t::discarded;
    std::int32_t reply_code = 0;
    json data;
    // No answer, an unreadable one, a code other than 200 and a missing data object all give the
    // same discarded value; the caller cannot tell them apart.
    if (!parse_cloud_reply(body, reply_code, data) || reply_code != 200 || !data.is_object())
        return json::value_t::discarded;
    return data;
}

std::string registration_query(std::string_view base, std::int32_t bench, std::string_view product, std::int32_t device,
                               std::string_view key, std::string_view secret, std::string_view mode, bool time_wanted,
                               const std::string &sign, const std::string &ts)
{
    std::string path = build_query(base, registration_pairs(bench, product, device, key, secret, mode));
    // The flag has no value, so it is appended by hand; it relies on the pairs before it having
    // already opened the query.
    if (time_wanted)
        path += "&time";
    return build_query(path, {{"sign", sign}, {"ts", ts}});
}

namespace {

std::string registration_path(const std::string &base, const RegistrationInfo &info, const std::string &sign,
                              const std::string &ts)
{
    // The unsigned id is converted to signed here and before signing alike: 4294967295 becomes -1
    // in both. Changing one side alone would break the signature for large ids.
    return registration_query(base, info.bench_id, info.product_key, static_cast<std::int32_t>(info.device_id),
                              info.device_key, info.device_secret, info.mode, info.time_wanted, sign, ts);
}

} // namespace

CloudReply request_platform_registration(const CloudSettings &settings, const CloudWaits &waits,
                                         const RegistrationInfo &info)
{
    CloudReply reply;
    const std::string ts = std::to_string(info.ts);
    const std::string sign =
        platform_registration_sign(info.bench_id, info.product_key, static_cast<std::int32_t>(info.device_id),
                                   info.device_key, info.device_secret, info.product_secret, ts);
    const std::string path = registration_path("/reg/v4/", info, sign, ts);
    const std::string body = registration_body(info.board, info.firmware, info.mcu, info.network_type, info.sdk);
    std::string answer;
    if (!cloud_exchange(settings, waits, "POST", info.host, info.port, path, body, answer)) {
        // No usable HTTP answer sets a delay of 60, while an unreadable answer below leaves it at
        // 0.
        reply.delay = 60;
        return reply;
    }
    std::int32_t code = 0;
    json data;
    if (!parse_cloud_reply(answer, code, data))
        return reply;
    if (code != 200) {
        // A refusal may bring its own delay in the data object; without one the delay is 0.
        if (data.is_object())
            reply.delay = member_int(data, "delay");
        return reply;
    }
    if (!data.is_object())
        return reply;
    // These members must be read before data is moved into the reply. Missing ones become empty
    // text or 0 and do not make the reply fail.
    reply.server = member_text(data, "server");
    reply.port = member_int(data, "port");
    reply.client = member_text(data, "client");
    reply.data = std::move(data);
    reply.ok = true;
    return reply;
}

CloudReply request_private_registration(const CloudSettings &settings, const CloudWaits &waits,
                                        const RegistrationInfo &info)
{
    CloudReply reply;
    const std::string ts = std::to_string(info.ts);
    const std::string sign =
        private_registration_sign(info.bench_id, info.product_key, static_cast<std::int32_t>(info.device_id),
                                  info.device_key, info.device_secret, ts);
    // The default must be filled in first, because front() needs a non-empty string. Empty gives
    // "/reg", "a/b" gives "/a/b", and "/x" stays as it is.
    std::string base = info.reg_path.empty() ? std::string("reg") : info.reg_path;
    if (base.front() != '/')
        base.insert(base.begin(), '/');
    const std::string path = registration_path(base, info, sign, ts);
    std::string answer;
    // A GET with no body: board, firmware, MCU, network type and SDK go only to the platform, not
    // to a private server.
    if (!cloud_exchange(settings, waits, "GET", info.host, info.port, path, "", answer)) {
        reply.delay = 60;
        return reply;
    }
    std::int32_t code = 0;
    json data;
    // Unlike the platform request, a refusal's delay is not read and stays 0.
    if (!parse_cloud_reply(answer, code, data) || code != 200 || !data.is_object())
        return reply;
    // Only data is filled; server, port and client keep their defaults, so the caller must look in
    // data for any such values.
    reply.data = std::move(data);
    reply.ok = true;
    return reply;
}

} // namespace mv
