// API requests over MQTT: one pending request at a time, its answer on ".../api/server" or a time-out.
#include "connection/broker_choice.h"
#include "core/device.h"
#include "core/device_core.h"
#include "core/text_json.h"

namespace mv {

namespace {

// Added to the caller's time-out before the device gives up. A request with 10000 ms tells the
// cloud 10000 but is dropped here only after 15000.
constexpr uint32_t kAnswerGraceMs = 5000;
// Limits the whole compact JSON text, so the URL, headers and member names count as well as the
// body.
constexpr size_t kMaxRequestBytes = 960;

bool starts_with(const std::string &text, const char *prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The pointer refers into `object` and is valid only while that object lives unchanged; null means
// the member is absent.
const json *member(const json &object, const char *name)
{
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A text that is one JSON value, as that value; anything else as the fallback.
json parsed_or(const std::string &text, json fallback)
{
    // Depth is measured on the raw text, so a value nested too deeply is refused before it is
    // built.
    if (text.empty() || json_nesting_depth(text) > kMaxJsonDepth)
        return fallback;
    // The last argument turns off exceptions: bad JSON comes back as a discarded value.
    json value = json::parse(text, nullptr, false);
    return value.is_discarded() ? fallback : value;
}

// The caller must hold api_lock. The listener and the subscription flag are left alone, since they
// outlast a single request.
void clear_pending(MorvaneDevice::Core &c)
{
    c.api_pending = false;
    c.api_mid.clear();
    c.api_deadline_ms = 0;
}

} // namespace

// A return of 0 means only that the request was published. The outcome comes later through the
// response listener, from either handle_api_response or check_api_timeout.
int32_t MorvaneDevice::api_request(const std::string &method, const std::string &url, const std::string &headers,
                                   const std::string &body, const std::string &content_type, uint32_t timeout_ms)
{
    if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE")
        return kApiBadArgument;
    if (!starts_with(url, "http://") && !starts_with(url, "https://"))
        return kApiBadArgument;
    if (timeout_ms < 1000 || timeout_ms > 60000)
        return kApiBadArgument;

    // Members in the order the cloud reads them; nlohmann's object keeps them sorted by name.
    json request = json::object();
    // A body of hello is not JSON and goes out as null; with quotes around it, it goes out as a
    // string.
    request["body"] = parsed_or(body, nullptr);
    request["content_type"] = content_type.empty() ? std::string("application/json") : content_type;
    json header_object = parsed_or(headers, json::object());
    // Headers that parse to something else, such as [1], are replaced by an empty object.
    request["headers"] = header_object.is_object() ? header_object : json::object();
    request["method"] = method;
    request["timeout"] = timeout_ms;
    request["url"] = url;
    const std::string text = json_compact(request);
    if (text.size() > kMaxRequestBytes)
        return kApiTooLarge;

    const std::string mid = new_mid();
    Core &c = *core_;
    {
        std::lock_guard guard(c.api_lock);
        // Testing and claiming the slot under one lock keeps two threads from both starting a
        // request.
        if (c.api_pending)
            return kApiBusy;
        c.api_pending = true;
        // Stored before anything is sent, so even a very quick answer finds its mid.
        c.api_mid = mid;
        c.api_sent_uptime = uptime_ms();
        c.api_deadline_ms = timeout_ms + kAnswerGraceMs;
    }
    wake_service_threads(); // the time-out step now has a deadline to wait for
    // Runs outside the block above because it takes api_lock itself. On failure the slot must be
    // freed, or later requests would get kApiBusy until the deadline.
    if (!ensure_api_subscribed()) {
        std::lock_guard guard(c.api_lock);
        clear_pending(c);
        return kApiNotSubscribed;
    }
    if (!publish(kSysTopicApi, text, mid, 0)) {
        std::lock_guard guard(c.api_lock);
        clear_pending(c);
        return kApiRefused;
    }
    return 0;
}

bool MorvaneDevice::ensure_api_subscribed()
{
    Core &c = *core_;
    // Held across the subscribe call so that two threads do not both subscribe. The order is
    // api_lock, then the device lock; code needing both must keep it to avoid a deadlock.
    std::lock_guard guard(c.api_lock);
    if (c.api_subscribed)
        return true;
    bool subscribed;
    {
        std::lock_guard device_guard(c.lock);
        subscribed = c.subscribed;
    }
    if (!subscribed || !c.mqtt.is_connected())
        return false;
    if (!c.mqtt.subscribe({topic_for(kSysTopicApi, "server")}))
        return false;
    // Set only after success, so a failed attempt is repeated by the next request.
    c.api_subscribed = true;
    return true;
}

void MorvaneDevice::handle_api_response(const std::string &text)
{
    const json envelope = parse_json_object(text);
    if (!envelope.is_object())
        return;
    const json *mid = member(envelope, "mid");
    Core &c = *core_;
    ApiResponseCallback callback;
    {
        std::lock_guard guard(c.api_lock);
        // Drops answers nobody waits for, such as one arriving after its request timed out. The
        // mid is compared as text.
        if (!c.api_pending || !mid || json_to_text(*mid) != c.api_mid)
            return;
        // Taking the listener and freeing the slot in one locked step means an answer and a
        // time-out cannot both report the same request.
        callback = c.on_api_response;
        clear_pending(c);
    }
    if (!callback)
        return;
    const json *data_member = member(envelope, "data");
    const json data = data_member ? *data_member : json();
    if (!data.is_object()) {
        // The request is no longer pending: the application must still hear how it ended.
        post_task([callback, body = json_compact(data)] { callback(kApiBadAnswer, 0, body, "invalid api response"); });
        return;
    }
    // Absent members get defaults: data of {"status":200} leads to code 0, status 200, body "null"
    // and an empty message.
    auto read = [&](const char *name) { return member(data, name); };
    const int32_t code = read("code") ? json_to_int(*read("code")) : 0;
    const int32_t status = read("status") ? json_to_int(*read("status")) : 0;
    std::string body = read("data") ? json_compact(*read("data")) : std::string("null");
    std::string message = read("msg") ? json_to_text(*read("msg")) : std::string();
    // Posted after api_lock is released and the slot is free, so the listener can start another
    // request.
    post_task([callback, code, status, body = std::move(body), message = std::move(message)] {
        callback(code, status, body, message);
    });
}

std::optional<uint32_t> MorvaneDevice::api_timeout_due_in()
{
    Core &c = *core_;
    std::lock_guard guard(c.api_lock);
    if (!c.api_pending)
        return std::nullopt;
    // With a deadline of 15000, 4000 ms waited gives 11000 and 15000 or more gives 0. No value at
    // all means nothing is pending.
    const uint32_t waited = elapsed_ms(c.api_sent_uptime);
    return waited >= c.api_deadline_ms ? 0 : c.api_deadline_ms - waited;
}

void MorvaneDevice::check_api_timeout()
{
    Core &c = *core_;
    ApiResponseCallback callback;
    {
        std::lock_guard guard(c.api_lock);
        // Checked again under the lock, because an answer may have come since the wait was
        // computed. A remaining time of 0 there counts as expired here.
        if (!c.api_pending || elapsed_ms(c.api_sent_uptime) < c.api_deadline_ms)
            return;
        callback = c.on_api_response;
        clear_pending(c);
    }
    if (callback)
        post_task([callback] { callback(kApiTimeout, 0, "", "timeout"); });
}

int32_t MorvaneDevice::Api::request(const std::string &method, const std::string &url, const std::string &headers,
                                    const std::string &body, const std::string &content_type, uint32_t timeout_ms)
{
    return d_.api_request(method, url, headers, body, content_type, timeout_ms);
}

bool MorvaneDevice::Api::pending()
{
    std::lock_guard guard(d_.core().api_lock);
    return d_.core().api_pending;
}

int32_t MorvaneDevice::Api::on_response(ApiResponseCallback callback)
{
    // The listener is looked up when a request ends, so one set while a request is pending still
    // receives its outcome.
    std::lock_guard guard(d_.core().api_lock);
    d_.core().on_api_response = std::move(callback);
    return 0;
}

} // namespace mv
