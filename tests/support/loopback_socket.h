// Loopback socket helpers for the test peers. Header-only, so that Qt tests that do not link the peer
// library can use them too.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace gptest {

inline sockaddr_in loopback_address(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A TCP socket connected to 127.0.0.1:port, or -1.
inline int connect_loopback(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in a = loopback_address(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when something accepts a connection on 127.0.0.1:port.
inline bool loopback_accepts(std::uint16_t port)
{
    const int fd = connect_loopback(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// A socket bound (not listening) on 127.0.0.1 at `port`, or at a port the kernel picks when it is
// 0, which is then written back; -1 on failure. With reuse, a port in TIME_WAIT can be bound again.
inline int bind_loopback(std::uint16_t &port, bool reuse = false)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (reuse) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a = loopback_address(port);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A socket listening on 127.0.0.1 at a port the kernel picks, which is written to `port`; -1 on failure.
inline int listen_on_loopback(int backlog, std::uint16_t &port)
{
    std::uint16_t picked = 0;
    const int fd = bind_loopback(picked);
    if (fd < 0)
        return -1;
    if (::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    port = picked;
    return fd;
}

// A port the kernel handed out for a moment and took back: free now, but anyone may take it before
// the caller binds it, so callers retry on a bind failure. Never 1883; 0 when none was had.
inline std::uint16_t free_loopback_port()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::uint16_t port = 0;
        const int fd = bind_loopback(port);
        if (fd < 0)
            return 0;
        ::close(fd);
        if (port != 0 && port != 1883)
            return port;
    }
    return 0;
}

} // namespace gptest
