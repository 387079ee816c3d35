// The device's own MQTT 3.1.1 client over plain TCP: one connection with clean session and an optional
// will, QoS 1 subscriptions confirmed by SUBACK, QoS 0 publishing, keep-alive pings and a reader thread.
// It reports received messages and the loss of the connection; it never reconnects by itself.
#pragma once

#include "core/socket.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mv {

// Limits of the client; tests shorten them.
struct MqttTimings {
    std::int32_t connect_ms = 15000;    // TCP connect, per resolved address
    std::int32_t write_ms = 15000;      // each wait before a write
    std::int32_t ack_ms = 15000;        // CONNACK and SUBACK
    std::int32_t ping_reply_ms = 15000; // PINGRESP after PINGREQ
    std::int32_t poll_ms = 1000;        // the reader's receive wait
    std::int32_t disconnect_write_ms = 1000;
};

// A callback slot that may be replaced while the reader thread calls it.
template <class... Args>
class MqttCallback {
public:
    MqttCallback &operator=(std::function<void(Args...)> fn)
    {
        std::lock_guard lock(mutex_);
        fn_ = std::move(fn);
        return *this;
    }
    void operator()(Args... args) const
    {
        std::function<void(Args...)> fn;
        {
            std::lock_guard lock(mutex_);
            fn = fn_;
        }
        if (fn)
            fn(args...);
    }

private:
    mutable std::mutex mutex_;
    std::function<void(Args...)> fn_;
};

class MqttClient {
public:
    // An abort ends a connect in progress (the handshake, not the connection once it stands).
    explicit MqttClient(MqttTimings timings = {}, SocketAbort *abort = nullptr);
    ~MqttClient();
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Called on the reader thread for every received PUBLISH (topic, payload).
    MqttCallback<const std::string &, const std::string &> on_message;
    // Called on the reader thread when the connection is lost (never after disconnect()).
    MqttCallback<> on_disconnect;
    // Called on the reader thread for a PUBLISH over the packet limit, after its bytes were skipped:
    // its topic and the head of its payload (as far as they were kept), and the packet's full size.
    MqttCallback<const std::string &, const std::string &, std::size_t> on_oversized;

    bool connect(const std::string &host, std::uint16_t port, const std::string &client_id, const std::string &user,
                 const std::string &password, const std::string &will_topic, const std::string &will_message,
                 std::uint16_t keepalive);
    bool subscribe(const std::vector<std::string> &topics);
    bool publish(const std::string &topic, const std::string &payload);
    void disconnect();
    bool is_connected() const;
    bool write_packet(std::string_view bytes);
    // Ends a subscription's wait for its SUBACK; once the abort is set, later subscriptions fail at once.
    void end_suback_wait();

private:
    void disconnect_locked();
    bool handshake(socket_t s, const std::string &packet);
    void reader_loop(socket_t s);
    void handle_packet(const struct MqttPacket &p);
    void handle_oversized(std::string_view head, std::size_t size);
    void connection_lost(socket_t s);

    const MqttTimings timings_;
    SocketAbort *const abort_;
    std::mutex lifecycle_; // connect and disconnect never overlap
    std::mutex send_lock_; // every write, and every change of sock_
    std::atomic<socket_t> sock_{kNoSocket};
    std::atomic<bool> connected_{false};
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::atomic<std::uint16_t> keepalive_{0};
    std::atomic<std::int64_t> last_send_{0};
    std::atomic<std::int64_t> last_receive_{0};
    // Reader thread only.
    bool ping_outstanding_ = false;
    std::int64_t ping_sent_ = 0;

    std::mutex suback_lock_;
    std::condition_variable suback_wake_;
    std::uint16_t packet_id_ = 0;
    std::uint16_t awaited_id_ = 0;
    std::int32_t suback_result_ = -1;
};

} // namespace mv
