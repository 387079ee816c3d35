/*
 * Runs one request against a single deadline: connect, send the text from build_http_request, then
 * collect bytes until parse_http_response finds them complete. The reading loop only probes the
 * growing buffer; a last parse, after the socket is closed, fills the caller's result.
 */
#include "core/http_client.h"

#include "core/clock.h"
#include "core/socket.h"

namespace mv {

namespace {

// The whole response as received, and whether the peer closed after it; false on any failure.
bool read_response(socket_t s, std::int64_t deadline, std::string &received, bool &closed)
{
    // Recomputed before each receive, so every wait gets only what is left of the whole time;
    // never negative.
    auto left = [&]() -> std::int32_t {
        std::int64_t l = deadline - steady_ms();
        return l <= 0 ? 0 : static_cast<std::int32_t>(l);
    };
    char buf[4096];
    for (;;) {
        int n = recv_with_timeout(s, buf, sizeof buf, left());
        if (n == 0) {
            closed = true;
            // A close may be the regular end of a body without a length, so the bytes are passed
            // on and the last parse decides. A close before the first byte is a failure.
            return !received.empty();
        }
        if (n < 0)
            return false;
        if (received.size() + static_cast<std::size_t>(n) > kHttpMaxBytes)
            return false;
        received.append(buf, static_cast<std::size_t>(n));
        // Probed as not closed, so a body without length or chunks stays incomplete until the peer
        // closes.
        HttpResponse probe;
        int r = parse_http_response(received, probe, false);
        if (r == kHttpComplete)
            return true;
        if (r == kHttpMalformed)
            return false;
    }
}

} // namespace

bool http_exchange(const std::string &method, const std::string &host, std::uint16_t port, const std::string &path,
                   const std::string &body, std::int32_t timeout_ms, HttpResponse &out, SocketAbort *abort)
{
    const std::int64_t deadline = steady_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    socket_t s = tcp_connect(host, port, timeout_ms, timeout_ms, abort);
    if (s == kNoSocket)
        return false;

    const std::string request = build_http_request(method, host, port, path, body);
    std::int64_t left = deadline - steady_ms();
    std::string received;
    bool closed = false;
    const bool done = send_all(s, request.data(), static_cast<std::int64_t>(request.size()),
                               left <= 0 ? 0 : static_cast<std::int32_t>(left))
                      && read_response(s, deadline, received, closed);
    // A shut-down socket reads as closed by the peer: what came before the abort is not a whole answer.
    const bool aborted = abort && abort->aborted();
    // Detached before the close, because the system may give the same number to a new socket.
    if (abort)
        abort->detach(s);
    close_socket(s);
    return done && !aborted && parse_http_response(received, out, closed) == kHttpComplete;
}

} // namespace mv
