// A loopback TCP relay in front of a server, so a test can cut live connections the way a network
// failure would (no goodbye from either side).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace gptest {

class TcpProxy {
public:
    explicit TcpProxy(uint16_t target_port);
    ~TcpProxy();
    TcpProxy(const TcpProxy &) = delete;
    TcpProxy &operator=(const TcpProxy &) = delete;

    uint16_t port() const { return port_; }
    // Shuts down both sides of every relayed connection.
    void cut();
    size_t connections() const { return accepted_.load(); }
    // From now on, a connection is cut right after the server sent a chunk starting with this byte
    // (for MQTT, a packet type such as 0x90, SUBACK); -1 turns it off.
    void cut_after_server_sends(int first_byte) { cut_after_ = first_byte; }

private:
    struct Link {
        int client = -1;
        int upstream = -1;
    };
    void accept_loop();
    void pump(std::shared_ptr<Link> link);

    uint16_t target_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<size_t> accepted_{0};
    std::atomic<int> cut_after_{-1};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Link>> links_;
    std::vector<std::thread> threads_;
};

} // namespace gptest
