/*
 * Relays bytes between clients and a server on loopback, with one thread that accepts and one pump
 * thread per connection. Each accepted client gets its own upstream connection, and the pair is
 * kept in a shared Link, so that cut() can shut down sockets a pump is using. Pumps close their
 * own descriptors; the other methods only shut them down or wake the threads. The mutex guards the
 * links, the thread list and the release flag.
 */
#include "tcp_proxy.h"

#include "loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace gptest {
namespace {

bool send_all(int to, const char *buf, ssize_t n)
{
    // send may take only part of the buffer, so off advances by what was taken until all n bytes
    // are out.
    for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        off += w;
    }
    return true;
}

bool forward(int from, int to)
{
    char buf[16384];
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    return n > 0 && send_all(to, buf, n);
}

} // namespace

TcpProxy::TcpProxy(uint16_t target_port) : target_(target_port)
{
    listen_fd_ = listen_on_loopback(16, port_);
    if (listen_fd_ < 0)
        throw std::runtime_error("tcp proxy: cannot listen");
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpProxy::~TcpProxy()
{
    // The order matters. A pump holding a chunk waits on the condition variable and does not see
    // stop_fd_, so it is released first. The acceptor is joined before threads_ is walked, since
    // it adds to that list. cut() then unblocks pumps stuck in a send, so their joins can end.
    release_then_cut();
    // Nobody reads this value back, so stop_fd_ stays readable and wakes the acceptor and every
    // pump.
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    acceptor_.join();
    cut();
    for (auto &t : threads_)
        t.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

void TcpProxy::cut()
{
    std::lock_guard lock(mutex_);
    for (auto &l : links_) {
        ::shutdown(l->client, SHUT_RDWR);
        ::shutdown(l->upstream, SHUT_RDWR);
    }
}

void TcpProxy::release_then_cut()
{
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        hold_ = -1;
    }
    release_wake_.notify_all();
}

void TcpProxy::accept_loop()
{
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        if (fds[1].revents & POLLIN)
            return;
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        int u = connect_loopback(target_);
        if (u < 0) {
            ::close(c);
            continue;
        }
        auto link = std::make_shared<Link>();
        link->client = c;
        link->upstream = u;
        ++accepted_;
        // Link and thread are added under one lock, so cut() sees the link once its pump runs.
        std::lock_guard lock(mutex_);
        links_.push_back(link);
        threads_.emplace_back([this, link] { pump(link); });
    }
}

void TcpProxy::pump(std::shared_ptr<Link> link)
{
    for (;;) {
        pollfd fds[3] = {{link->client, POLLIN, 0}, {link->upstream, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents & POLLIN)
            break;
        // A hang-up or error also goes to recv, which then reports the end and stops the relay in
        // both directions.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !forward(link->client, link->upstream))
            break;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[16384];
            const ssize_t n = ::recv(link->upstream, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            // Only the first byte of what one recv returned is compared. Without the unsigned
            // cast, 0x90 could read as -112 and miss 144; -1 matches no byte.
            const bool held = static_cast<unsigned char>(buf[0]) == hold_.load();
            if (held) {
                // The wait gives up the mutex, so cut() and release_then_cut() can still take it.
                // released_ is never reset, so a match after the release does not wait.
                std::unique_lock lock(mutex_);
                holding_ = true;
                release_wake_.wait(lock, [&] { return released_; });
            }
            if (!send_all(link->client, buf, n))
                break;
            if (held) {
                // The client reads the chunk, then the end of the stream; the pump ends when it closes.
                ::shutdown(link->client, SHUT_WR);
                ::shutdown(link->upstream, SHUT_RDWR);
            }
        }
    }
    ::shutdown(link->client, SHUT_RDWR);
    ::shutdown(link->upstream, SHUT_RDWR);
    std::lock_guard lock(mutex_);
    // Closed under the lock so cut() never touches a descriptor number that was reused.
    ::close(link->client);
    ::close(link->upstream);
    link->client = link->upstream = -1;
}

} // namespace gptest
