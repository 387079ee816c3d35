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
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace mv {

namespace {

// The size of one read. A request of the full 8192 bytes is therefore gathered over at least four
// reads.
constexpr int kReceiveBytes = 2048;
// A request that stays silent this long ends; also the time a reply may take to send.
constexpr std::int32_t kReceiveWaitMs = 3000;
// A connection that has sent nothing, or not its whole head, gives way this soon.
constexpr std::int64_t kFirstByteMs = 2000;
constexpr std::int64_t kHeadDeadlineMs = 4000;
// However it trickles, one request may take this long before it is served.
constexpr std::int64_t kRequestDeadlineMs = 10'000;
// Connections read side by side while their requests arrive; more wait in the listen backlog.
constexpr std::size_t kMaxPending = 32;
constexpr int kListenBacklog = 64;
// After answering a request whose body was not read whole: how long the rest is read and dropped, so that
// closing does not reset the connection under the reply.
constexpr std::int64_t kDrainMs = 250;
constexpr std::size_t kDrainBytes = 64 * 1024;
// The server thread itself waits this long for the device's answer and reads no other request
// meanwhile.
constexpr int kAnswerWaitSeconds = 3;

// One accepted connection whose request is still arriving.
struct PendingRequest {
    // Nothing here closes the socket on destruction: server_loop closes it once the entry leaves
    // the list.
    socket_t socket = kNoSocket;
    std::int64_t accepted_ms = 0;
    // Starts at the accept time, so silence is measured even before the first byte.
    std::int64_t last_bytes_ms = 0;
    LocalRequestReader reader;
};

// Called once poll has reported the socket, so the read does not wait. A result of -2 means
// nothing has come yet and leaves the request open. Zero or another negative value ends it, and
// the reader decides from what it holds whether there is something to answer.
void read_pending(PendingRequest &p, std::int64_t now)
{
    char chunk[kReceiveBytes];
    const int n = recv_with_timeout(p.socket, chunk, sizeof chunk, 0);
    if (n > 0) {
        p.last_bytes_ms = now;
        p.reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    } else if (n != -2) {
        p.reader.finish();
    }
}

// Ends a request that breaks one of four limits. A peer that connects and stays mute is ended once
// its age passes 2000 ms, one still inside its head after 4000 ms, and one whose body trickles in
// steadily after 10,000 ms. A pause of more than 3000 ms ends it at any stage.
void expire_pending(PendingRequest &p, std::int64_t now)
{
    const std::int64_t age = now - p.accepted_ms;
    if ((!p.reader.started() && age > kFirstByteMs) || (!p.reader.has_head() && age > kHeadDeadlineMs)
        || now - p.last_bytes_ms > kReceiveWaitMs || age > kRequestDeadlineMs)
        p.reader.finish();
}

// Closes the sending side first, so the peer sees the end of the reply, then reads until the peer
// closes, the time is up or enough bytes were dropped. It runs on the server thread, which is why
// both bounds are small.
void drain_input(socket_t s)
{
    ::shutdown(s, SHUT_WR);
    const std::int64_t deadline = steady_ms() + kDrainMs;
    std::size_t dropped = 0;
    char chunk[kReceiveBytes];
    while (dropped < kDrainBytes) {
        // The wait shrinks with each round, so a peer that keeps sending small pieces cannot
        // stretch the total time.
        const std::int64_t left = deadline - steady_ms();
        if (left <= 0)
            return;
        const int n = recv_with_timeout(s, chunk, sizeof chunk, static_cast<std::int32_t>(left));
        if (n <= 0)
            return;
        dropped += static_cast<std::size_t>(n);
    }
}

// Gives the peer's IPv4 address as text, or an empty string when it cannot be read. A bound device
// refuses an empty source in guarded_dispatch.
std::string peer_address(socket_t s)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(s, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) ? std::string(text) : std::string();
}

// Cuts slashes at both ends only: "//order/" becomes "order" and "/" becomes empty, which selects
// the info page. A slash inside stays, so "/order/x" matches no route.
std::string trim_slashes(std::string path)
{
    const std::size_t begin = path.find_first_not_of('/');
    if (begin == std::string::npos)
        return {};
    const std::size_t end = path.find_last_not_of('/');
    return path.substr(begin, end - begin + 1);
}

} // namespace

// Tries ten ports in a row and starts the server thread on the first that opens, so a configured
// 80 may end up as 80 to 89. The cast wraps: from 65530 the tries run to 65535, skip 0 and go on
// with 1 to 3. local_port_ then holds the port really in use, which start() logs.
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
            // errno has to be read before any other call can change it. One refusal for lack of
            // privilege is remembered over all tries.
            lacked_privilege = lacked_privilege || errno == EACCES;
            continue;
        }
        // The socket layer listens with a small backlog; a burst of peers waits here while one request is served.
        ::listen(s, kListenBacklog);
        {
            // Both values are stored before the thread starts, because server_loop copies
            // listener_ once at its beginning.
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

// Needs stopping_ to be set already, as stop() does; otherwise the loop would not end and the join
// would wait forever.
void PvtGateway::stop_server()
{
    // The thread still polls the listener: it ends first, then the socket is closed.
    if (server_thread_.joinable())
        server_thread_.join();
    std::lock_guard guard(settings_lock_);
    close_socket(listener_);
}

// Each pass polls, reads, accepts, expires and then serves, all on one thread. Reading comes
// before expiring, so bytes that arrived while another request was served are counted first. A
// long connection is served inside the pass: until it ends, no other connection is accepted or
// read.
void PvtGateway::server_loop()
{
    socket_t listener;
    {
        std::lock_guard guard(settings_lock_);
        listener = listener_;
    }
    // Requests are read side by side, so a peer that sends slowly or nothing holds up no one; they are served
    // one at a time, in the order they became whole.
    std::vector<PendingRequest> pending;
    // Entry 0 is the listener, and the socket of pending[i] stands at entry i + 1.
    std::vector<pollfd> fds;
    while (!stopping_.load()) {
        const bool accepting = pending.size() < kMaxPending;
        // With 32 requests pending the listener asks for no event, so a waiting connection does
        // not make poll return at once again and again.
        fds.assign(1, pollfd{listener, static_cast<short>(accepting ? POLLIN : 0), 0});
        for (const PendingRequest &p : pending)
            fds.push_back(pollfd{p.socket, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 100);
        const std::int64_t now = steady_ms();
        // Any event counts, also a hang-up or an error, since the read then reports the end. This
        // must run before the list changes below, while its indexes still match those in fds.
        for (std::size_t i = 0; i < pending.size(); ++i)
            if (fds[i + 1].revents != 0)
                read_pending(pending[i], now);
        if (accepting && (fds[0].revents & POLLIN)) {
            socket_t s = accept_with_timeout(listener, 0);
            if (s != kNoSocket) {
                std::string proto;
                {
                    std::lock_guard guard(settings_lock_);
                    proto = proto_;
                }
                if (proto == "tcp") {
                    // Raw long connections read no request first.
                    serve_long_connection(s, 0);
                    close_socket(s);
                } else {
                    // The new entry is not in this pass's poll set; its first read comes in the
                    // next pass at the earliest.
                    pending.push_back(PendingRequest{s, now, now, {}});
                }
            }
        }
        for (PendingRequest &p : pending)
            expire_pending(p, now);
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->reader.state() == LocalRequestReader::State::reading) {
                ++it;
                continue;
            }
            // The entry is moved out before it is erased, because serving needs its socket and
            // reader afterwards. Once a stop is requested, finished requests are closed without a
            // reply.
            PendingRequest done = std::move(*it);
            it = pending.erase(it);
            if (!stopping_.load())
                serve_request(done.socket, done.reader);
            close_socket(done.socket);
        }
    }
    for (PendingRequest &p : pending)
        close_socket(p.socket);
}

// Outside "ws" mode the request goes to the plain routes. In "ws" mode only a whole request with a
// valid handshake opens the long connection, and a readable one that fails gets status 400. The
// caller closes the socket in each case.
void PvtGateway::serve_request(socket_t s, const LocalRequestReader &reader)
{
    std::string proto;
    {
        std::lock_guard guard(settings_lock_);
        proto = proto_;
    }
    if (proto != "ws") {
        handle_request(s, reader);
        return;
    }
    if (reader.state() == LocalRequestReader::State::unreadable)
        return;
    if (reader.state() == LocalRequestReader::State::complete && accept_websocket(s, reader.request().head))
        serve_long_connection(s, 1);
    else
        write_reply(s, 400, "text/plain", "Bad WebSocket Request");
}

// Waits in slices of at most 100 ms so that a stop is noticed quickly. Returns -1 on a stop, -2
// when the whole time has passed, and otherwise the result of the read, where 0 or less means no
// bytes.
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

// Picks the answer by path. For the action paths and "notify", refusals also travel under HTTP
// status 200, with the outcome in the JSON body. The info page and a GET of "ntp", which returns
// the device clock in milliseconds, skip the source and sign checks.
void PvtGateway::handle_request(socket_t s, const LocalRequestReader &reader)
{
    using State = LocalRequestReader::State;
    const State state = reader.state();
    if (state == State::unreadable)
        return;
    const LocalRequest &request = reader.request();
    // A body that did not arrive whole is never handed on: it gets the answer of the check it would fail.
    std::string body_refusal;
    if (state == State::too_large)
        body_refusal = pvt::reply_text(413, "too large");
    else if (state == State::cut_short)
        body_refusal = pvt::reply_text(500, request.body.empty() ? "empty data" : "wrong format data");
    const std::string path = trim_slashes(request.path);
    const std::string source = peer_address(s);
    if (path.empty())
        write_reply(s, 200, "text/plain", info_page());
    else if (path == "ntp" && request.method == "GET")
        write_reply(s, 200, "text/plain", std::to_string(device_.now_ms()));
    else if (path == "order" || path == "control" || path == "config" || path == "ntp")
        write_reply(s, 200, "application/json",
                    guarded_dispatch(path, request.query, request.body, source, body_refusal));
    else if (path == "notify")
        write_reply(s, 200, "application/json",
                    body_refusal.empty() ? handle_notify(request.body, request.query, source)
                                         : pvt::reply_text(400, "wrong format data"));
    else
        write_reply(s, 404, "text/plain", "Not found");
    // A whole request leaves no body bytes outstanding, so only the other states need the rest
    // read off before the close.
    if (state != State::complete)
        drain_input(s);
}

// Builds one line per value: label, tab, value, CRLF. A missing network entry gives an empty value
// and a missing brand gives "-".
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

// Checks in a fixed order: source, sign, body, then the action itself. A body refusal is therefore
// told only to a peer that passed the first two.
std::string PvtGateway::guarded_dispatch(const std::string &action, const std::string &query, const std::string &body,
                                         const std::string &source, const std::string &body_refusal)
{
    // Only a bound device ties requests to one address; an unbound one relies on the sign check
    // alone.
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
    if (!body_refusal.empty())
        return body_refusal;
    return dispatch_request(action, body);
}

// The one sign check for HTTP requests, notify and the long connection's "auth" message.
std::string PvtGateway::check_request(const std::string &query)
{
    return pvt::check_query(secret_copy(), query, now_seconds());
}

// Turns the device's later publish() into a direct reply. A waiter is registered under the
// message's mid, the device gets the envelope, and publish() with the same mid fills in the answer
// and wakes this thread. mid_used receives that mid, and stays untouched when the body is refused.
std::string PvtGateway::dispatch_request(const std::string &action, const std::string &body, std::string *mid_used)
{
    pvt::RequestBody request = pvt::read_request_body(body);
    if (!request.refusal.is_null())
        return json_compact(request.refusal);
    if (request.mid.empty())
        request.mid = device_.new_mid();
    if (mid_used)
        *mid_used = request.mid;

    // Shared, because publish() may still hold the waiter after this call has timed out. It must
    // be in the map before the device gets the envelope, or an answer given during the handler
    // would find nobody waiting.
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
        // Needed even after a timeout: publish() may be writing the answer at this moment.
        std::lock_guard guard(waiter->mutex);
        answer = waiter->answer;
    }
    {
        std::lock_guard guard(waiters_lock_);
        // publish() or stop() may have removed the entry already. The comparison keeps another
        // waiter registered under the same mid in place.
        auto it = waiters_.find(request.mid);
        if (it != waiters_.end() && it->second == waiter)
            waiters_.erase(it);
    }
    // No answer in three seconds is still reported as 200, with an empty text.
    if (!done)
        return pvt::reply_text(200, "");
    // An answer {"a":1} is wrapped as {"code":200,"data":{"a":1},"msg":"ok"}; one that is no
    // object goes out as text.
    const json object = parse_json_object(answer);
    if (object.is_object())
        return json_compact(json{{"code", 200}, {"data", object}, {"msg", "ok"}});
    return pvt::reply_text(200, answer);
}

// The predicate catches an answer that came before the wait began and ignores spurious wake-ups.
// True does not promise an answer, since stop() sets done as well.
bool PvtGateway::wait_reply(Waiter &waiter, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::unique_lock lock(waiter.mutex);
    return waiter.wake.wait_until(lock, deadline, [&] { return waiter.done; });
}

// Lets a gateway bind this device. The body is read and judged first, then the sign, and only then
// is the binding stored; a time in the message is applied last, so a refused notify changes
// neither.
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
    // The literal text "undefined" counts as no time given.
    if (!notify.ts.empty() && notify.ts != "undefined")
        device_.apply_time(device_.uptime_ms(), notify.ts, "");
    return pvt::reply_text(200, "ok");
}

// Content-Length and "Connection: close" tell the peer where the reply ends and that one
// connection carries one request. Statuses other than 200 and 404 share the reason "Error".
bool PvtGateway::write_reply(socket_t s, int status, const std::string &content_type, const std::string &body)
{
    const char *reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Error";
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + content_type
                        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    reply += body;
    return send_all(s, reply.data(), static_cast<std::int64_t>(reply.size()), kReceiveWaitMs);
}

} // namespace mv
