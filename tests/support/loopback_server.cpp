/*
 * Accepts TCP connections on one acceptor thread and runs the handler for each on a thread of its
 * own, where it talks to the peer through a PeerConnection. All reading goes through fill(), which
 * polls the socket together with one eventfd shared by the whole server, so a single write to that
 * eventfd wakes the acceptor and every blocked read. Incoming bytes go both to pending_, which the
 * read calls consume, and to received_, a record that other threads can copy under a mutex.
 */
#include "loopback_server.h"

#include "loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace gptest {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative time-out as "wait forever". With 0, fill() still
// picks up bytes that have already arrived.
int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

bool wait_until(const std::function<bool()> &cond, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        // The condition gets a last check after the deadline, so a change during the final sleep
        // still counts.
        if (Clock::now() >= deadline)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

PeerConnection::PeerConnection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

PeerConnection::~PeerConnection()
{
    close();
}

// Does one poll and at most one recv. A hang-up or socket error also wakes the poll, and recv then
// turns it into closed.
PeerConnection::Fill PeerConnection::fill(int timeout_ms)
{
    if (fd_ < 0)
        return Fill::closed;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r;
    do {
        r = ::poll(fds, 2, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return Fill::timeout;
    // The stop signal goes before data: once the server stops, unread bytes are left in the
    // socket.
    if (r < 0 || (fds[1].revents & POLLIN))
        return Fill::closed;
    char buf[65536];
    ssize_t n;
    do {
        n = ::recv(fd_, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return Fill::closed;
    pending_.append(buf, static_cast<size_t>(n));
    // The lock covers received_ alone, which a test thread may copy meanwhile. pending_ has no
    // lock, so the read calls of a connection must stay on one thread.
    std::lock_guard lock(mutex_);
    received_.append(buf, static_cast<size_t>(n));
    return Fill::data;
}

// Callers first make sure that n bytes are pending. The constant true lets them return the call
// directly.
bool PeerConnection::take(size_t n, std::string *out)
{
    if (out)
        out->append(pending_, 0, n);
    pending_.erase(0, n);
    return true;
}

bool PeerConnection::read_exact(size_t n, std::string *out, int timeout_ms)
{
    // One deadline spans all fills, so a peer that trickles bytes cannot stretch the wait. On
    // failure the bytes stay in pending_ for the next read.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pending_.size() < n) {
        if (fill(ms_left(deadline)) != Fill::data)
            return false;
    }
    return take(n, out);
}

bool PeerConnection::read_until(std::string_view delim, std::string *out, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Searching from the start after each fill finds a delimiter split over two recv calls.
        // Bytes behind it stay pending.
        auto pos = pending_.find(delim);
        if (pos != std::string::npos)
            return take(pos + delim.size(), out);
        if (fill(ms_left(deadline)) != Fill::data)
            return false;
    }
}

bool PeerConnection::read_mqtt_packet(std::string *out, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // First byte plus up to four length bytes.
        size_t len = 0, mult = 1, i = 1;
        bool have_len = false;
        for (; i < pending_.size() && i <= 4; ++i) {
            auto b = static_cast<unsigned char>(pending_[i]);
            // Each length byte holds seven bits, lowest group first, and its top bit says that
            // another follows. For 0x30 0xC1 0x02 the length is 65 + 2 * 128 = 321 and i ends at
            // 2, so the packet takes 2 + 1 + 321 = 324 bytes. Nothing is consumed before the
            // packet is complete, so each round parses afresh.
            len += (b & 0x7f) * mult;
            mult *= 128;
            if (!(b & 0x80)) {
                have_len = true;
                break;
            }
        }
        if (!have_len && i > 4)
            return false; // malformed length
        if (have_len && pending_.size() >= i + 1 + len)
            return take(i + 1 + len, out);
        if (fill(ms_left(deadline)) != Fill::data)
            return false;
    }
}

bool PeerConnection::read_http_request(std::string *out, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string head;
    if (!read_until("\r\n\r\n", &head, timeout_ms))
        return false;
    size_t body = 0;
    std::string lower;
    for (char c : head)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a header line; 17 is the length of the
    // searched text. Without the header, body stays 0 and read_exact returns at once.
    auto p = lower.find("\r\ncontent-length:");
    if (p != std::string::npos)
        body = std::strtoul(lower.c_str() + p + 17, nullptr, 10);
    if (out)
        *out += head;
    return read_exact(body, out, ms_left(deadline));
}

bool PeerConnection::wait_closed(int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pending_.clear();
        switch (fill(ms_left(deadline))) {
        case Fill::data: continue;
        case Fill::closed: return true;
        case Fill::timeout: return false;
        }
    }
}

void PeerConnection::hold()
{
    while (fd_ >= 0) {
        pending_.clear();
        // No time limit is needed, since the server's stop signal also makes fill() return closed.
        if (fill(-1) == Fill::closed)
            return;
    }
}

bool PeerConnection::send(std::string_view bytes)
{
    size_t off = 0;
    while (fd_ >= 0 && off < bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

void PeerConnection::close()
{
    if (fd_ < 0)
        return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Makes a second close harmless: the server closes after the handler, and the destructor
    // closes again.
    fd_ = -1;
}

void PeerConnection::reset()
{
    if (fd_ < 0)
        return;
    // Lingering for zero seconds makes close() drop unsent data and send RST instead of FIN.
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd_);
    fd_ = -1;
}

std::string PeerConnection::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

size_t PeerConnection::received_size() const
{
    std::lock_guard lock(mutex_);
    return received_.size();
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler))
{
    listen_fd_ = listen_on_loopback(64, port_);
    if (listen_fd_ < 0)
        throw std::runtime_error("test server: bind/listen failed");
    // Must exist before the acceptor thread starts, which polls it from its first round.
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer()
{
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    // The eventfd is never read, so it stays readable for every poll. Joining the acceptor first
    // ensures that no handler thread is added after the swap below.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // The joins run without the lock, because a handler may still call methods that take it.
        threads.swap(threads_);
    }
    for (auto &t : threads)
        t.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

void LoopbackServer::accept_loop()
{
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || (fds[1].revents & POLLIN))
            return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto conn = std::make_shared<PeerConnection>(fd, stop_fd_);
        std::lock_guard lock(mutex_);
        // Kept after the connection ends, so that received() can still find its bytes by index.
        conns_.push_back(conn);
        threads_.emplace_back([this, conn] {
            handler_(*conn);
            conn->close();
            // Counted after the close, so wait_finished() also implies that the socket is closed.
            ++finished_;
        });
    }
}

size_t LoopbackServer::connections() const
{
    std::lock_guard lock(mutex_);
    return conns_.size();
}

size_t LoopbackServer::finished() const
{
    return finished_.load();
}

bool LoopbackServer::wait_connections(size_t n, int timeout_ms) const
{
    return wait_until([&] { return connections() >= n; }, timeout_ms);
}

bool LoopbackServer::wait_finished(size_t n, int timeout_ms) const
{
    return wait_until([&] { return finished() >= n; }, timeout_ms);
}

std::string LoopbackServer::received(size_t index) const
{
    std::lock_guard lock(mutex_);
    return index < conns_.size() ? conns_[index]->received() : std::string();
}

} // namespace gptest
