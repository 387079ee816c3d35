// Feeds one input, split at NUL bytes into a body, a query, a stored record and a source address, to the
// LAN request checks of the device and of the stateless family, and checks what they promise: every answer
// is one JSON object with a code, a body is passed on only when it was taken, and numbers pass through the
// stateless answers as written.
#include "lan/pvt_protocol.h"
#include "protocol/json_lite.h"
#include "protocol/pvt_answers.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::int64_t kNow = 1'700'000'000;

std::vector<std::string_view> fields(std::string_view bytes)
{
    std::vector<std::string_view> out;
    for (int i = 0; i < 3; ++i) {
        const std::size_t at = bytes.find('\0');
        out.push_back(bytes.substr(0, at));
        bytes = at == std::string_view::npos ? std::string_view() : bytes.substr(at + 1);
    }
    out.push_back(bytes);
    return out;
}

void expect_reply(const mv::JsonLite &reply)
{
    const mv::JsonLite *code = reply.find("code");
    if (!code || code->tag != mv::JsonLite::Number || !reply.find("msg"))
        std::abort();
    if (mv::JsonLite::parse(reply.dump()).dump() != reply.dump())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::vector<std::string_view> f = fields(std::string_view(reinterpret_cast<const char *>(data), size));
    const std::string_view body = f[0], query = f[1], record = f[2], source = f[3];

    // Query values never run past the next parameter.
    for (const char *name : {"sign", "ts"})
        if (mv::pvt::query_value(query, name).find('&') != std::string::npos)
            std::abort();
    const bool valid_ip = mv::pvt::is_valid_ipv4(source);
    if (valid_ip && (source.size() < 7 || source.size() > 15))
        std::abort();
    for (const std::string &check :
         {mv::pvt::check_query("k", query, kNow), mv::stateless::check_signature("k", query, kNow)})
        if (check != "ok" && check != "missing sign" && check != "missing ts" && check != "expired"
            && check != "wrong sign")
            std::abort();

    // The device's side.
    const mv::pvt::RequestBody taken = mv::pvt::read_request_body(body);
    if (taken.refusal.is_null() && (body.empty() || body.size() > mv::pvt::kMaxData || taken.mid.size() > 8))
        std::abort();
    const mv::pvt::NotifyRequest notify = mv::pvt::read_notify(body, source, true, true, source);
    if (notify.refusal.is_null() && !notify.ip.empty() && (!mv::pvt::is_valid_ipv4(notify.ip) || notify.ip != source))
        std::abort();
    (void)mv::pvt::read_gateway_info(record);
    (void)mv::json_compact(mv::pvt::merge_binding(record, 7, source, 80));
    (void)mv::pvt::discovery_answer(body, 1, 2, 3);
    (void)mv::pvt::read_time_answer(body, "");

    // The stateless family's side.
    const mv::JsonLite api = mv::stateless::api_request_answer(body);
    expect_reply(api);
    const mv::JsonLite parsed = mv::JsonLite::parse(body);
    const mv::JsonLite *mid = parsed.find("mid");
    if (mv::JsonLite::as_int(api.find("code")) == 200 && !(mid && mid->tag == mv::JsonLite::String)
        && mv::JsonLite::as_text(api.find("payload")) != body)
        std::abort();
    mv::stateless::NotifyRequest request;
    request.body = body;
    request.query = query;
    request.source = source;
    request.bound = true;
    request.bound_address = source;
    request.record = record;
    request.now_s = kNow;
    const mv::JsonLite answer = mv::stateless::notify_answer(request);
    expect_reply(answer);
    if (const mv::JsonLite *merged = answer.find("merged")) {
        // The record's other members are copied unchanged, "pwd" never.
        const mv::JsonLite stored = mv::JsonLite::parse(record);
        if (merged->find("pwd"))
            std::abort();
        for (const auto &[name, value] : stored.members)
            if (name != "pwd" && name != "gateway" && name != "ip" && name != "port"
                && (!merged->find(name) || merged->find(name)->dump() != value.dump()))
                std::abort();
    }
    const mv::JsonLite settings = mv::stateless::gateway_settings(record, true);
    if (settings.members.size() != 8)
        std::abort();
    (void)mv::stateless::discovery_answer(body, 1, 2, 3);
    if (mv::stateless::time_answer(body).members.size() != 2)
        std::abort();
    return 0;
}
