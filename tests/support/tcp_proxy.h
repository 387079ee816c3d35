// A loopback TCP relay in front of a server, so a test can cut live connections the way a network
// failure would (no goodbye from either side).
#pragma once

#include <atomic>
#include <condition_variable>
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
    // From now on, what the server sends in a chunk starting with this byte (for MQTT, a packet type
    // such as 0x90, SUBACK) is held back; holding() tells when one is. -1 turns it off.
    void hold_server_chunk(int first_byte) { hold_ = first_byte; }
    bool holding() const { return holding_.load(); }
    // Sends the held chunk, then ends the stream to the client, which reads both.
    void release_then_cut();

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
    std::atomic<int> hold_{-1};
    std::atomic<bool> holding_{false};
    bool released_ = false;
    std::condition_variable release_wake_;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Link>> links_;
    std::vector<std::thread> threads_;
};

} // namespace gptest
