// A loopback TCP server for tests: accepts connections on a free 127.0.0.1 port and runs a handler per
// connection on its own thread. Every wait of a connection ends when the server is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace gptest {

class PeerConnection {
public:
    PeerConnection(int fd, int stop_fd);
    ~PeerConnection();
    PeerConnection(const PeerConnection &) = delete;
    PeerConnection &operator=(const PeerConnection &) = delete;

    // Reads append to received() and to *out when given. False on time-out, close, error or server stop.
    bool read_exact(size_t n, std::string *out = nullptr, int timeout_ms = 5000);
    bool read_until(std::string_view delim, std::string *out = nullptr, int timeout_ms = 5000);
    // One MQTT packet: first byte, remaining length, body.
    bool read_mqtt_packet(std::string *out = nullptr, int timeout_ms = 5000);
    // An HTTP request head and its Content-Length body.
    bool read_http_request(std::string *out = nullptr, int timeout_ms = 5000);
    // Waits until the other side closes (true) or the time runs out (false); bytes read meanwhile are recorded.
    bool wait_closed(int timeout_ms = 5000);
    // Holds the connection open, recording whatever arrives, until the other side closes or the server stops.
    void hold();

    bool send(std::string_view bytes);
    void close(); // orderly close (FIN)
    void reset(); // abortive close (RST)
    bool is_open() const { return fd_ >= 0; }

    std::string received() const;
    size_t received_size() const;

private:
    enum class Fill { data, timeout, closed };
    Fill fill(int deadline_ms_left);
    bool take(size_t n, std::string *out);

    int fd_;
    int stop_fd_;
    std::string pending_; // read but not yet consumed by a read_* call
    mutable std::mutex mutex_;
    std::string received_; // everything ever read
};

class LoopbackServer {
public:
    using Handler = std::function<void(PeerConnection &)>;
    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    uint16_t port() const { return port_; }
    size_t connections() const;
    size_t finished() const;
    bool wait_connections(size_t n, int timeout_ms = 5000) const;
    bool wait_finished(size_t n, int timeout_ms = 5000) const;
    // Bytes received on the i-th accepted connection (empty when there is none).
    std::string received(size_t index) const;

private:
    void accept_loop();

    Handler handler_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<PeerConnection>> conns_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> finished_{0};
};

// Polls a condition until it holds or the deadline passes.
bool wait_until(const std::function<bool()> &cond, int timeout_ms = 5000);

} // namespace gptest
