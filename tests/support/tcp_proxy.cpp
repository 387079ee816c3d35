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

bool forward(int from, int to, int *first = nullptr)
{
    char buf[16384];
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    if (first)
        *first = static_cast<unsigned char>(buf[0]);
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
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !forward(link->client, link->upstream))
            break;
        int first = -1;
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !forward(link->upstream, link->client, &first))
            break;
        if (first >= 0 && first == cut_after_.load())
            break;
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
