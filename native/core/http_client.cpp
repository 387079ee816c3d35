#include "core/http_client.h"

#include "core/clock.h"
#include "core/socket.h"

namespace mv {

bool http_exchange(const std::string &method, const std::string &host, std::uint16_t port, const std::string &path,
                   const std::string &body, std::int32_t timeout_ms, HttpResponse &out)
{
    const std::int64_t deadline = steady_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    auto left = [&]() -> std::int32_t {
        std::int64_t l = deadline - steady_ms();
        return l <= 0 ? 0 : static_cast<std::int32_t>(l);
    };

    socket_t s = tcp_connect(host, port, timeout_ms, timeout_ms);
    if (s == kNoSocket)
        return false;

    const std::string request = build_http_request(method, host, port, path, body);
    if (!send_all(s, request.data(), static_cast<std::int64_t>(request.size()), left())) {
        close_socket(s);
        return false;
    }

    std::string received;
    bool closed = false;
    char buf[4096];
    for (;;) {
        int n = recv_with_timeout(s, buf, sizeof buf, left());
        if (n > 0) {
            if (received.size() + static_cast<std::size_t>(n) > kHttpMaxBytes) {
                close_socket(s);
                return false;
            }
            received.append(buf, static_cast<std::size_t>(n));
            HttpResponse probe;
            int r = parse_http_response(received, probe, false);
            if (r == kHttpComplete)
                break;
            if (r == kHttpMalformed) {
                close_socket(s);
                return false;
            }
        } else if (n == 0) {
            closed = true;
            break;
        } else {
            close_socket(s);
            return false;
        }
    }
    close_socket(s);
    if (received.empty())
        return false;
    return parse_http_response(received, out, closed) == kHttpComplete;
}

} // namespace mv
