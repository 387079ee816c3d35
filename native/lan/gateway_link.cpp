// The private LAN role as a client of its LAN gateway: discovery answers, sign-in, keep-alive, event delivery
// and the gateway's time. Every step runs in the housekeeping thread's tick.
#include "lan/pvt_gateway.h"

#include "connection/broker_choice.h"
#include "core/device.h"
#include "core/device_core.h"
#include "core/http_client.h"
#include "core/query.h"
#include "lan/pvt_protocol.h"

namespace mv {

namespace {

constexpr std::uint32_t kDiscoveryRebindMs = 60'000;
constexpr int kDatagramBytes = 512;
constexpr std::int32_t kExchangeMs = 3000;
constexpr std::uint32_t kFirstSignInMs = 5'000;
constexpr std::uint32_t kKeepAliveMs = 60'000;
constexpr std::uint32_t kTimeRetryMs = 60'000;
constexpr std::uint32_t kTimeRefreshMs = 86'400'000;

// Waits between sign-in attempts: short at first, then longer while the gateway keeps refusing.
std::uint32_t sign_in_pause(std::int32_t attempts)
{
    // The count includes the attempt just made: the waits after attempts 1 to 3 are 5 s, after 4
    // to 10 one minute, and after that five minutes.
    if (attempts <= 3)
        return 5'000;
    if (attempts <= 10)
        return 60'000;
    return 300'000;
}

// After a failed keep-alive the next one waits 1 s, then twice as long each time, up to a minute.
std::uint32_t keep_alive_pause(std::int32_t failures)
{
    // Needs at least one failure, as 0 would shift by a negative amount. One failure gives 1000 ms
    // and six give 32000 ms; a seventh would give 64000 ms, so the one-minute limit takes over.
    return failures >= 7 ? kKeepAliveMs : 1'000u << (failures - 1);
}

} // namespace

// The reading in the low 32 bits and a mark above them, so that even an uptime of 0 is not "never".
std::uint64_t PvtGateway::uptime_stamp() const
{
    // Callers cast the stamp back to 32 bits to get the plain uptime for elapsed_ms, and compare
    // the whole value with 0 to detect "never".
    return (std::uint64_t(1) << 32) | device_.uptime_ms();
}

// Handles at most one datagram per call and passes a receive timeout of 0, so the tick is not held
// up waiting for traffic.
void PvtGateway::poll_discovery()
{
    if (discovery_socket_ == kNoSocket) {
        if (last_discovery_bind_ != 0
            && device_.elapsed_ms(static_cast<std::uint32_t>(last_discovery_bind_)) < kDiscoveryRebindMs)
            return;
        // Stamped before the attempt, so a failed bind is retried only after a minute rather than
        // on every tick.
        last_discovery_bind_ = uptime_stamp();
        discovery_socket_ = udp_bind(discovery_port_);
        if (discovery_socket_ == kNoSocket) {
            device_.log("PVT", "discovery bind failed");
            return;
        }
    }
    char buffer[kDatagramBytes];
    std::string from;
    std::uint16_t from_port = 0;
    const int n = recvfrom_with_timeout(discovery_socket_, buffer, sizeof buffer, 0, from, from_port);
    if (n <= 0 || from.empty())
        return;
    std::uint32_t gateway;
    {
        std::lock_guard guard(settings_lock_);
        gateway = gateway_id_;
    }
    const std::string answer = pvt::discovery_answer(std::string_view(buffer, static_cast<std::size_t>(n)),
                                                     device_.device.identity().device_id, gateway, local_port());
    // The answer goes to the sender's address but to the discovery port, not to the port the
    // datagram came from. Answers above 512 bytes are not sent.
    if (!answer.empty() && answer.size() <= kDatagramBytes)
        sendto_ipv4(discovery_socket_, answer.data(), static_cast<int>(answer.size()), from, discovery_port_);
}

std::string PvtGateway::signed_query()
{
    return pvt::signed_query(secret_copy(), now_seconds());
}

// Returns false without touching status or answer if there is no binding, or no sign-in for an
// action other than "sign"; callers therefore preset status to -1. Once an exchange is tried,
// answer is an object even on failure, and true means only that a response arrived, whatever its
// status.
bool PvtGateway::call_gateway(const std::string &action, const std::string &body, int &status, json &answer)
{
    if (!bound() || (action != "sign" && !signed_in()))
        return false;
    std::string address;
    std::int32_t port;
    {
        // The address and port are copied as a pair so that the exchange runs without holding the
        // settings lock.
        std::lock_guard guard(settings_lock_);
        address = gateway_address_;
        port = gateway_port_;
    }
    HttpResponse response;
    const bool completed = http_exchange("POST", address, static_cast<std::uint16_t>(port),
                                         "/device/" + action + signed_query(), body, kExchangeMs, response);
    status = completed ? response.status : -1;
    answer = completed ? parse_json_object(response.body) : json();
    if (!answer.is_object())
        answer = json::object();
    if (completed && status == 200)
        last_good_exchange_.store(uptime_stamp());
    return completed;
}

// A forced call skips the start-up delay and the pause between attempts, but still does nothing
// when unbound or already signed in. keep_alive and deliver_queued_item force it when the gateway
// no longer knows the device.
void PvtGateway::sign_in(bool forced)
{
    if (!bound() || signed_in())
        return;
    if (!forced) {
        if (device_.uptime_ms() < kFirstSignInMs)
            return;
        const std::int32_t attempts = sign_in_attempts_.load();
        if (attempts > 0
            && device_.elapsed_ms(static_cast<std::uint32_t>(last_sign_in_attempt_.load())) < sign_in_pause(attempts))
            return;
    }
    // Time and count are recorded before the exchange, so an attempt without any response
    // lengthens the pause too.
    last_sign_in_attempt_.store(uptime_stamp());
    sign_in_attempts_.store(std::min(255, sign_in_attempts_.load() + 1));

    const DeviceIdentity identity = device_.device.identity();
    const std::string body =
        json_compact(json{{"id", identity.device_id}, {"mac", identity.mac}, {"port", local_port()}});
    int status = -1;
    json answer;
    call_gateway("sign", body, status, answer);
    auto code = answer.find("code");
    // Success needs 200 twice: as the HTTP status and as "code" in the body.
    if (status == 200 && code != answer.end() && json_to_int(*code) == 200) {
        signed_in_.store(true);
        last_good_exchange_.store(uptime_stamp());
        device_.log("PVT", "gateway signed");
    } else if (pvt::is_device_not_found(status, answer)) {
        bind_gateway(0, "", 0);
    }
}

void PvtGateway::keep_alive()
{
    // Nothing is sent until more than a minute has passed since the last good exchange of any
    // kind.
    if (!signed_in() || device_.elapsed_ms(static_cast<std::uint32_t>(last_good_exchange_.load())) <= kKeepAliveMs)
        return;
    const std::int32_t failures = keep_alive_failures_.load();
    if (failures > 0
        && device_.elapsed_ms(static_cast<std::uint32_t>(last_keep_alive_attempt_.load())) < keep_alive_pause(failures))
        return;
    last_keep_alive_attempt_.store(uptime_stamp());
    int status = -1;
    json answer;
    const bool completed = call_gateway("active", "", status, answer);
    // One success ends the back-off. The cap merely bounds the counter, since the pause stops
    // growing at seven failures.
    keep_alive_failures_.store(completed && status == 200 ? 0 : std::min(failures + 1, 1000));
    if (pvt::is_device_not_found(status, answer)) {
        // The old sign-in must be cleared first, because sign_in returns at once while signed_in()
        // holds.
        clear_sign_in();
        sign_in(true);
    }
}

// Sends at most one item per call. The item is taken out under the lock and handled after its
// release, so new events can be queued during a slow exchange. Route 2 is written as a message,
// route 1 posted to the API address, and other routes reported to the gateway.
void PvtGateway::deliver_queued_item()
{
    PendingEvent item;
    {
        std::lock_guard guard(queue_lock_);
        if (queue_.empty())
            return;
        item = std::move(queue_.front());
        queue_.pop_front();
    }
    if (item.route == 2) {
        write_queued_message(item);
        return;
    }
    // The item's text is inserted without quotes or escaping, so it must already be valid JSON.
    const std::string report = "{\"device\":" + std::to_string(device_.device.identity().device_id) + ",\"type\":\""
                               + std::string(sys_topic_name(item.topic)) + "\",\"message\":" + item.text + "}";
    if (item.route == 1) {
        std::string api;
        {
            std::lock_guard guard(settings_lock_);
            api = api_address_;
        }
        // The API address serves only a device without a gateway binding; otherwise a route 1 item
        // ends here unsent.
        if (!bound() && !api.empty()) {
            int status = -1;
            std::string answer;
            post_to_url(api, report, status, answer);
        }
        return;
    }
    int status = -1;
    json answer;
    call_gateway("report", report, status, answer);
    if (pvt::is_device_not_found(status, answer)) {
        clear_sign_in();
        sign_in(true);
    }
}

void PvtGateway::sync_time()
{
    std::string address;
    {
        std::lock_guard guard(settings_lock_);
        address = time_address_;
    }
    if (address.empty())
        return;
    // Zero means no fetch yet, so the first call proceeds at once. Later calls wait 24 hours after
    // a successful sync and one minute otherwise.
    const std::uint64_t last = last_time_fetch_.load();
    if (last != 0
        && device_.elapsed_ms(static_cast<std::uint32_t>(last)) < (time_synced_.load() ? kTimeRefreshMs : kTimeRetryMs))
        return;
    const std::uint64_t stamp = uptime_stamp();
    const auto t = static_cast<std::uint32_t>(stamp);
    // Stored before the request, so a failed fetch also waits out the retry time.
    last_time_fetch_.store(stamp);
    const std::string url = build_query(address, {{"ts", std::to_string(t)}});
    std::string host, path;
    std::uint16_t port = 0;
    HttpResponse response;
    if (!pvt::parse_url(url, host, port, path) || !http_exchange("GET", host, port, path, "", kExchangeMs, response)) {
        time_synced_.store(false);
        return;
    }
    const pvt::TimeAnswer time = pvt::read_time_answer(response.body, "");
    // The same uptime reading that was sent as "ts" is passed on, tying the received time to the
    // moment of the request.
    device_.apply_time(t, time.stamp, time.milli);
    time_synced_.store(device_.core().clock.time_synced());
}

// True means a response arrived, whatever its status. On false, status and answer keep the
// caller's values.
bool PvtGateway::post_to_url(const std::string &url, const std::string &body, int &status, std::string &answer)
{
    std::string host, path;
    std::uint16_t port = 0;
    HttpResponse response;
    if (!pvt::parse_url(url, host, port, path) || !http_exchange("POST", host, port, path, body, kExchangeMs, response))
        return false;
    status = response.status;
    answer = response.body;
    return true;
}

} // namespace mv
