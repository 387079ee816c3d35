// The local server of the private LAN role: plain HTTP requests, or the long connection, on the local port.
#include "lan/pvt_gateway.h"

#include "connection/broker_choice.h"
#include "core/clock.h"
#include "core/device.h"
#include "core/device_storage.h"
#include "core/envelope.h"
#include "lan/pvt_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace mv {

namespace {

constexpr int kReceiveBytes = 2048;
constexpr std::int32_t kReceiveWaitMs = 3000;
constexpr std::size_t kMaxRequestBytes = 8192;
constexpr std::size_t kMaxBodyBytes = 4096;
// However it trickles, one request may hold the server this long before the body is complete.
constexpr std::int64_t kRequestDeadlineMs = 10'000;
constexpr int kAnswerWaitSeconds = 3;

std::string peer_address(socket_t s)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(s, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) ? std::string(text) : std::string();
}

std::string lower(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The unsigned decimal after the colon, leading blanks skipped; saturates above the body limit.
std::size_t content_length(std::string_view value)
{
    std::size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
        ++i;
    std::size_t n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        n = n * 10 + static_cast<std::size_t>(value[i] - '0');
        if (n > kMaxBodyBytes)
            return kMaxBodyBytes + 1;
    }
    return n;
}

std::string trim_slashes(std::string path)
{
    const std::size_t begin = path.find_first_not_of('/');
    if (begin == std::string::npos)
        return {};
    const std::size_t end = path.find_last_not_of('/');
    return path.substr(begin, end - begin + 1);
}

} // namespace

bool PvtGateway::open_listener()
{
    const std::uint32_t first = local_port();
    bool lacked_privilege = false;
    for (std::uint32_t i = 0; i < 10; ++i) {
        std::uint16_t port = static_cast<std::uint16_t>(first + i);
        if (port == 0)
            continue;
        socket_t s = tcp_listen(port);
        if (s == kNoSocket) {
            lacked_privilege = lacked_privilege || errno == EACCES;
            continue;
        }
        {
            std::lock_guard guard(settings_lock_);
            listener_ = s;
            local_port_ = port;
        }
        server_thread_ = std::thread([this] { server_loop(); });
        return true;
    }
    if (lacked_privilege)
        device_.log("PVT", "cannot listen on port " + std::to_string(first)
                               + ": ports below 1024 need privileges; set \"client\" in user_info to a higher port");
    return false;
}

void PvtGateway::stop_server()
{
    // The thread still polls the listener: it ends first, then the socket is closed.
    if (server_thread_.joinable())
        server_thread_.join();
    std::lock_guard guard(settings_lock_);
    close_socket(listener_);
}

void PvtGateway::server_loop()
{
    socket_t listener;
    {
        std::lock_guard guard(settings_lock_);
        listener = listener_;
    }
    while (!stopping_.load()) {
        socket_t s = accept_with_timeout(listener, 100);
        if (s == kNoSocket)
            continue;
        serve_connection(s);
        close_socket(s);
    }
}

void PvtGateway::serve_connection(socket_t s)
{
    std::string proto;
    {
        std::lock_guard guard(settings_lock_);
        proto = proto_;
    }
    if (proto == "tcp") {
        serve_long_connection(s, 0);
    } else if (proto == "ws") {
        LocalRequest request;
        if (!read_request(s, request))
            return;
        if (accept_websocket(s, request.head))
            serve_long_connection(s, 1);
        else
            write_reply(s, 400, "text/plain", "Bad WebSocket Request");
    } else {
        handle_request(s);
    }
}

int PvtGateway::receive(socket_t s, char *buf, int cap, std::int32_t timeout_ms)
{
    const std::int64_t deadline = steady_ms() + timeout_ms;
    for (;;) {
        if (stopping_.load())
            return -1;
        const std::int64_t left = deadline - steady_ms();
        if (left <= 0)
            return -2;
        const int n = recv_with_timeout(s, buf, cap, static_cast<std::int32_t>(std::min<std::int64_t>(left, 100)));
        if (n != -2)
            return n;
    }
}

bool PvtGateway::read_request(socket_t s, LocalRequest &request)
{
    const std::int64_t deadline = steady_ms() + kRequestDeadlineMs;
    std::string buffer;
    std::size_t head_end = std::string::npos;
    std::size_t body_length = 0;
    char chunk[kReceiveBytes];
    for (;;) {
        const std::int64_t left = deadline - steady_ms();
        if (left <= 0)
            return false;
        const int n =
            receive(s, chunk, sizeof chunk, static_cast<std::int32_t>(std::min<std::int64_t>(left, kReceiveWaitMs)));
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (buffer.size() > kMaxRequestBytes)
            return false;
        if (head_end == std::string::npos) {
            const std::size_t at = buffer.find("\r\n\r\n");
            if (at == std::string::npos)
                continue;
            head_end = at + 4;
            request.head = buffer.substr(0, head_end);
            const std::size_t first = request.head.find(' ');
            const std::size_t second = first == std::string::npos ? first : request.head.find(' ', first + 1);
            if (second == std::string::npos || second == first + 1)
                return false;
            request.method = request.head.substr(0, first);
            const std::string target = request.head.substr(first + 1, second - first - 1);
            const std::size_t question = target.find('?');
            request.path = target.substr(0, question);
            request.query = question == std::string::npos ? std::string() : target.substr(question + 1);
            std::size_t pos = 0;
            while (pos < head_end) {
                const std::size_t end = request.head.find("\r\n", pos);
                const std::string line = request.head.substr(pos, end - pos);
                const std::size_t colon = line.find(':');
                if (colon != std::string::npos && lower(line.substr(0, colon)) == "content-length")
                    body_length = content_length(std::string_view(line).substr(colon + 1));
                pos = end + 2;
            }
            if (body_length > kMaxBodyBytes)
                return false;
        }
        if (buffer.size() >= head_end + body_length) {
            request.body = buffer.substr(head_end, body_length);
            return true;
        }
    }
}

void PvtGateway::handle_request(socket_t s)
{
    LocalRequest request;
    if (!read_request(s, request))
        return;
    const std::string path = trim_slashes(request.path);
    const std::string source = peer_address(s);
    if (path.empty())
        write_reply(s, 200, "text/plain", info_page());
    else if (path == "ntp" && request.method == "GET")
        write_reply(s, 200, "text/plain", std::to_string(device_.now_ms()));
    else if (path == "order" || path == "control" || path == "config" || path == "ntp")
        write_reply(s, 200, "application/json", guarded_dispatch(path, request.query, request.body, source));
    else if (path == "notify")
        write_reply(s, 200, "application/json", handle_notify(request.body, request.query, source));
    else
        write_reply(s, 404, "text/plain", "Not found");
}

std::string PvtGateway::info_page()
{
    std::string tag, address;
    std::int32_t port;
    {
        std::lock_guard guard(settings_lock_);
        tag = device_tag_;
        address = gateway_address_;
        port = gateway_port_;
    }
    const json info = parse_json_object(device_.system_info_json());
    auto network = info.is_object() ? info.find("network") : info.end();
    std::string brand = device_.loaded_storage()->get_sys("brand_name");
    if (brand.empty())
        brand = "-";
    std::string page;
    auto line = [&](const char *label, const std::string &value) {
        page.append(label).append("\t").append(value).append("\r\n");
    };
    line("device id:", std::to_string(device_.device.identity().device_id));
    line("device tag:", tag);
    line("network type:", info.is_object() && network != info.end() ? json_to_text(*network) : std::string());
    line("gateway ip:", address);
    line("gateway port:", std::to_string(port));
    line("gateway linked:", signed_in() ? "yes" : "no");
    line("device brand:", brand);
    return page;
}

std::string PvtGateway::guarded_dispatch(const std::string &action, const std::string &query, const std::string &body,
                                         const std::string &source)
{
    if (bound()) {
        std::string address;
        {
            std::lock_guard guard(settings_lock_);
            address = gateway_address_;
        }
        if (source.empty() || source != address)
            return pvt::reply_text(500, "wrong source");
    }
    const std::string result = check_request(query);
    if (result != "ok")
        return pvt::reply_text(500, result);
    return dispatch_request(action, body);
}

std::string PvtGateway::check_request(const std::string &query)
{
    return pvt::check_query(secret_copy(), query, now_seconds());
}

std::string PvtGateway::dispatch_request(const std::string &action, const std::string &body, std::string *mid_used)
{
    pvt::RequestBody request = pvt::read_request_body(body);
    if (!request.refusal.is_null())
        return json_compact(request.refusal);
    if (request.mid.empty())
        request.mid = device_.new_mid();
    if (mid_used)
        *mid_used = request.mid;

    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard guard(waiters_lock_);
        waiters_[request.mid] = waiter;
    }
    const std::string envelope = build_envelope(request.mid, request.payload, 0, device_.now_ms());
    if (action == "config")
        device_.handle_config_message(envelope);
    else if (action == "ntp")
        device_.handle_ntp_message(envelope);
    else
        device_.handle_order(envelope);

    const bool done = wait_reply(*waiter, kAnswerWaitSeconds);
    std::string answer;
    {
        std::lock_guard guard(waiter->mutex);
        answer = waiter->answer;
    }
    {
        std::lock_guard guard(waiters_lock_);
        auto it = waiters_.find(request.mid);
        if (it != waiters_.end() && it->second == waiter)
            waiters_.erase(it);
    }
    if (!done)
        return pvt::reply_text(200, "");
    const json object = parse_json_object(answer);
    if (object.is_object())
        return json_compact(json{{"code", 200}, {"data", object}, {"msg", "ok"}});
    return pvt::reply_text(200, answer);
}

bool PvtGateway::wait_reply(Waiter &waiter, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::unique_lock lock(waiter.mutex);
    return waiter.wake.wait_until(lock, deadline, [&] { return waiter.done; });
}

std::string PvtGateway::handle_notify(const std::string &body, const std::string &query, const std::string &source)
{
    std::string address;
    {
        std::lock_guard guard(settings_lock_);
        address = gateway_address_;
    }
    const pvt::NotifyRequest notify = pvt::read_notify(body, source, !source.empty(), bound_address_.load(), address);
    if (!notify.refusal.is_null())
        return json_compact(notify.refusal);
    const std::string result = check_request(query);
    if (result != "ok")
        return pvt::reply_text(500, result);
    if (!bind_gateway(static_cast<std::uint32_t>(notify.gateway), notify.ip, static_cast<std::int32_t>(notify.port)))
        return pvt::reply_text(500, "storage_error");
    if (!notify.ts.empty() && notify.ts != "undefined")
        device_.apply_time(device_.uptime_ms(), notify.ts, "");
    return pvt::reply_text(200, "ok");
}

bool PvtGateway::write_reply(socket_t s, int status, const std::string &content_type, const std::string &body)
{
    const char *reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Error";
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + content_type
                        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    reply += body;
    return send_all(s, reply.data(), static_cast<std::int64_t>(reply.size()), kReceiveWaitMs);
}

} // namespace mv
