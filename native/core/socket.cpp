/*
 * Puts a time limit on socket calls by polling first: accept, receive and connect wait in
 * poll_socket, then look at the outcome, while send_all writes at once and polls only when the
 * socket is full. Accept, receive and stream sends interrupted by a signal are repeated rather
 * than reported as failures. tcp_connect tries the resolved addresses in turn and hands over the
 * first that connects. A SocketAbort shared between threads lists descriptors it does not own, so
 * a socket is attached before its wait and detached before its close.
 */
#include "core/socket.h"

#include "core/clock.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace mv {
namespace {

// Reads the flags first so that only O_NONBLOCK changes and the other file status flags survive.
bool set_blocking(socket_t s, bool blocking)
{
    int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0)
        return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(s, F_SETFL, flags) == 0;
}

void close_quietly(socket_t s)
{
    if (s >= 0)
        ::close(s);
}

} // namespace

int poll_socket(socket_t s, SocketWait direction, std::int32_t timeout_ms)
{
    if (s < 0)
        return -1;
    pollfd p{s, static_cast<short>(direction == SocketWait::read ? POLLIN : POLLOUT), 0};
    // The deadline is fixed once, so signals cannot stretch the wait: with 500 ms asked and an
    // interruption after 200, the next poll gets 300. A zero or negative time-out still makes one
    // immediate poll.
    const std::int64_t deadline = steady_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        std::int64_t left = deadline - steady_ms();
        int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (r < 0 && errno == EINTR)
            continue;
        // A hang-up or error counts as ready: the call that follows reports what happened.
        return r;
    }
}

int wait_readable(socket_t s, std::int32_t timeout_ms)
{
    return poll_socket(s, SocketWait::read, timeout_ms);
}

socket_t accept_with_timeout(socket_t listener, std::int32_t timeout_ms)
{
    if (wait_readable(listener, timeout_ms) <= 0)
        return kNoSocket;
    socket_t s;
    do {
        s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    return s < 0 ? kNoSocket : s;
}

int recv_with_timeout(socket_t s, char *buf, int cap, std::int32_t timeout_ms)
{
    // A capacity of 0 is refused because recv would then return 0, which callers read as "peer
    // closed".
    if (!buf || cap <= 0)
        return -1;
    int w = wait_readable(s, timeout_ms);
    if (w == 0)
        return -2;
    if (w < 0)
        return -1;
    ssize_t n;
    do {
        n = ::recv(s, buf, static_cast<size_t>(cap), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        return static_cast<int>(n);
    if (n == 0)
        return 0;
    // Readiness can be gone by the time of the read; that counts as a time-out, so the caller may
    // simply try again.
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
}

int recvfrom_with_timeout(socket_t s, char *buf, int cap, std::int32_t timeout_ms, std::string &from_addr,
                          std::uint16_t &from_port)
{
    // Unlike the stream read, 0 is a valid capacity and a valid result here, since a datagram may
    // be empty. A datagram longer than `cap` is cut and its rest is lost.
    if (!buf || cap < 0)
        return -1;
    if (wait_readable(s, timeout_ms) <= 0)
        return -2;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n;
    do {
        n = ::recvfrom(s, buf, static_cast<size_t>(cap), 0, reinterpret_cast<sockaddr *>(&from), &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    char text[INET_ADDRSTRLEN] = {};
    if (from.sin_family == AF_INET && ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text))
        from_addr = text;
    from_port = ntohs(from.sin_port);
    return static_cast<int>(n);
}

// On false a part of the data may already be sent, and the caller is not told how much, so the
// stream cannot be resumed at a known point.
bool send_all(socket_t s, const char *data, std::int64_t len, std::int32_t timeout_ms)
{
    // An empty send succeeds before the socket and the pointer are looked at; a negative length
    // fails.
    if (len <= 0)
        return len == 0;
    if (s < 0 || !data)
        return false;
    std::int64_t off = 0;
    while (off < len) {
        // Try first and wait only when the socket is full: one system call per piece in the usual case.
        // Never blocks beyond the wait, and never raises SIGPIPE on a peer that went away.
        ssize_t n = ::send(s, data + off, static_cast<size_t>(len - off), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // A short write moves the start: of 10 bytes with 6 taken, the next round sends 4 from
            // data + 6.
            off += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The n == 0 test comes first because errno has a meaning only after a negative result.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        if (poll_socket(s, SocketWait::write, timeout_ms) <= 0)
            return false;
    }
    return true;
}

// The address is parsed, never looked up, so a host name gives false. An empty datagram may come
// with a null pointer.
bool sendto_ipv4(socket_t s, const char *data, int len, const std::string &addr, std::uint16_t port)
{
    if (s < 0 || len < 0 || (!data && len > 0))
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, addr.c_str(), &to.sin_addr) != 1)
        return false;
    ssize_t n = ::sendto(s, data, static_cast<size_t>(len), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
    return n == len;
}

void close_socket(socket_t &s)
{
    if (s < 0)
        return;
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
    // Clearing the caller's variable makes a second call do nothing, instead of closing a number
    // the system may have given out again.
    s = kNoSocket;
}

void shutdown_socket(socket_t s)
{
    if (s >= 0)
        ::shutdown(s, SHUT_RDWR);
}

// The flag test and the insertion share one lock, so a socket is either in the list when abort()
// walks it or refused here.
bool SocketAbort::attach(socket_t s)
{
    std::lock_guard guard(lock_);
    if (aborted_)
        return false;
    sockets_.push_back(s);
    return true;
}

void SocketAbort::detach(socket_t s)
{
    std::lock_guard guard(lock_);
    std::erase(sockets_, s);
}

// The flag is never reset, so an aborted object stays aborted. Holding the lock during the
// shutdowns makes detach() wait, which keeps the owner from closing a descriptor while it is being
// used here.
void SocketAbort::abort()
{
    std::lock_guard guard(lock_);
    aborted_ = true;
    for (socket_t s : sockets_)
        shutdown_socket(s);
}

bool SocketAbort::aborted() const
{
    std::lock_guard guard(lock_);
    return aborted_;
}

socket_t tcp_connect(const std::string &host, std::uint16_t port, std::int32_t timeout_ms, std::int32_t total_ms,
                     SocketAbort *abort)
{
    // Checked before the name lookup, which can block and which abort() does not interrupt.
    if (abort && abort->aborted())
        return kNoSocket;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list)
        return kNoSocket;

    // Starts after the lookup, so total_ms covers the connection attempts only. With timeout_ms
    // 5000 and total_ms 8000, a first address that uses its full 5000 leaves 3000 for the second.
    const std::int64_t deadline = total_ms >= 0 ? steady_ms() + total_ms : 0;
    socket_t result = kNoSocket;
    for (addrinfo *ai = list; ai && result == kNoSocket; ai = ai->ai_next) {
        std::int32_t wait = timeout_ms;
        if (total_ms >= 0) {
            std::int64_t left = deadline - steady_ms();
            if (left <= 0)
                break;
            if (left < wait)
                wait = static_cast<std::int32_t>(left);
        }
        socket_t s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0)
            continue;
        // A refusal ends the loop, since every further address would be refused too.
        if (abort && !abort->attach(s)) {
            close_quietly(s);
            break;
        }
        // Gives up this address; detaching comes before closing, as SocketAbort requires.
        auto drop = [&] {
            if (abort)
                abort->detach(s);
            close_quietly(s);
        };
        // Non-blocking during the connect, so that the wait is ours to bound rather than the
        // system's.
        if (!set_blocking(s, false)) {
            drop();
            continue;
        }
        if (::connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
            // An interrupted connect goes on in the background, so it is waited for like one in
            // progress.
            if (errno != EINPROGRESS && errno != EINTR) {
                drop();
                continue;
            }
            if (poll_socket(s, SocketWait::write, wait) <= 0) {
                drop();
                continue;
            }
            // A socket also turns writable when the connect failed; SO_ERROR tells the two apart.
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                drop();
                continue;
            }
        }
        int one = 1;
        if (!set_blocking(s, true) || ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
            drop();
            continue;
        }
        // Ends the loop. The socket stays attached to the abort object.
        result = s;
    }
    ::freeaddrinfo(list);
    return result;
}

namespace {

// A socket of `type` bound to every interface at `port` (0: any), its address in `addr`.
socket_t bind_any(int type, std::uint16_t port, sockaddr_in &addr)
{
    socket_t s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return kNoSocket;
    // Lets the port be bound again while connections of an earlier listener are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close_quietly(s);
        return kNoSocket;
    }
    return s;
}

} // namespace

socket_t tcp_listen(std::uint16_t &port)
{
    sockaddr_in addr;
    socket_t s = bind_any(SOCK_STREAM, port, addr);
    if (s == kNoSocket)
        return kNoSocket;
    if (::listen(s, 4) != 0) {
        close_quietly(s);
        return kNoSocket;
    }
    // The system picked the port during the bind, so its number has to be read back from the
    // socket.
    if (port == 0) {
        socklen_t len = sizeof addr;
        if (::getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    return s;
}

socket_t udp_bind(std::uint16_t port)
{
    sockaddr_in addr;
    return bind_any(SOCK_DGRAM, port, addr);
}

} // namespace mv
