// The device's role in the private LAN mode: its settings, the local server, the one long connection, the
// link to a LAN gateway, the queue of outgoing messages and the local requests that wait for an answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/socket.h"
#include "core/text_json.h"
#include "lan/local_request.h"
#include "lan/websocket_codec.h"

namespace mv {

class MorvaneDevice;

// One queued outgoing message. Routes: 0 report to the bound gateway, 1 POST to the api address,
// 2 a long connection (text is then the whole message).
struct PendingEvent {
    std::int32_t topic = 0;
    std::int32_t route = 0;
    std::int32_t connection_id = 0;
    std::string text;
};

// A local request waiting for the device's answer under its mid.
struct Waiter {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::string answer;
};

struct LongConnection {
    std::int32_t id = 0;
    socket_t socket = kNoSocket;
    std::uint8_t mode = 0; // 0 raw TCP lines, 1 WebSocket
    std::atomic<bool> authenticated{false};
    std::uint32_t created = 0;
    std::uint32_t last_input = 0;
    std::uint32_t last_ping = 0;
    std::string input; // raw bytes not yet split into lines
};

class PvtGateway {
public:
    static constexpr std::uint16_t kDiscoveryPort = 19820;

    explicit PvtGateway(MorvaneDevice &device);
    ~PvtGateway();
    PvtGateway(const PvtGateway &) = delete;
    PvtGateway &operator=(const PvtGateway &) = delete;

    // Tests move discovery off the fixed port; set before start.
    void set_discovery_port(std::uint16_t port) { discovery_port_ = port; }

    bool start();
    void stop();
    // Reloads the link settings after "gateway_info" changed; whether a link was up.
    bool reset_link();
    bool running() const { return running_.load(); }
    bool bound();
    bool signed_in() const { return signed_in_.load(); }
    void clear_sign_in();
    std::uint32_t local_port();

    // Takes one message of the device (topic, mid not empty, data, child id or 0); false when it was not taken.
    bool publish(std::int32_t topic, const std::string &mid, const std::string &data, std::uint32_t device);
    bool bind_gateway(std::uint32_t gateway, const std::string &address, std::int32_t port);
    void tick();

private:
    // Settings (pvt_gateway.cpp).
    void load_gateway_info(bool with_proto);
    void load_user_info();
    bool store_gateway_info(const json &record);
    void apply_link_change();
    std::string secret_copy();
    std::int64_t now_seconds() const;

    // Queue (pvt_gateway.cpp).
    bool queue_event(PendingEvent item);
    bool queue_for_connection(const std::shared_ptr<LongConnection> &connection, const json &message);
    void drop_link_events();
    void drop_connection_events(std::int32_t id);
    std::shared_ptr<LongConnection> current_connection();

    // Local server (local_server.cpp).
    bool open_listener();
    void stop_server();
    void server_loop();
    // Serves a request once its reader has finished, by the proto: the WebSocket upgrade or the HTTP routes.
    void serve_request(socket_t s, const LocalRequestReader &reader);
    void handle_request(socket_t s, const LocalRequestReader &reader);
    std::string info_page();
    // body_refusal: the answer for a body that did not arrive whole, given after the source and signature checks.
    std::string guarded_dispatch(const std::string &action, const std::string &query, const std::string &body,
                                 const std::string &source, const std::string &body_refusal = {});
    std::string check_request(const std::string &query);
    std::string dispatch_request(const std::string &action, const std::string &body, std::string *mid_used = nullptr);
    bool wait_reply(Waiter &waiter, int seconds);
    std::string handle_notify(const std::string &body, const std::string &query, const std::string &source);
    bool write_reply(socket_t s, int status, const std::string &content_type, const std::string &body);
    // A receive of at most cap bytes that ends early when the role stops; recv_with_timeout's results.
    int receive(socket_t s, char *buf, int cap, std::int32_t timeout_ms);

    // Long connection (long_connection.cpp).
    void serve_long_connection(socket_t s, std::uint8_t mode);
    bool accept_websocket(socket_t s, const std::string &head);
    void close_long_connection(std::int32_t id);
    void handle_long_message(const std::shared_ptr<LongConnection> &connection, const std::string &text);
    void drain_lines(const std::shared_ptr<LongConnection> &connection);
    // Whether the connection has outlived the sign-in limits (before "auth") or the idle limit.
    bool past_limits(const LongConnection &connection) const;
    bool read_frame(const LongConnection &connection, WebSocketFrame &frame);
    bool write_frame(socket_t s, std::uint8_t opcode, const std::string &payload);
    void write_queued_message(const PendingEvent &item);

    // Link to a LAN gateway (gateway_link.cpp).
    void poll_discovery();
    void deliver_queued_item();
    void sign_in(bool forced);
    void keep_alive();
    void sync_time();
    bool call_gateway(const std::string &action, const std::string &body, int &status, json &answer);
    std::string signed_query();
    bool post_to_url(const std::string &url, const std::string &body, int &status, std::string &answer);

    // An uptime reading for the link's time fields, where 0 means never.
    std::uint64_t uptime_stamp() const;

    MorvaneDevice &device_;
    std::uint16_t discovery_port_ = kDiscoveryPort;

    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> signed_in_{false};
    std::atomic<bool> bound_address_{false};

    // Lock A: settings.
    std::mutex settings_lock_;
    std::uint32_t gateway_id_ = 0;
    std::string proto_ = "http";
    std::string gateway_address_;
    std::int32_t gateway_port_ = 0;
    std::string api_address_;
    std::string time_address_;
    std::uint32_t local_port_ = 80;
    std::string device_tag_;
    std::string secret_;

    // Server.
    socket_t listener_ = kNoSocket;
    std::thread server_thread_;

    // Link: the housekeeping thread's tick and stop hold link_lock_ while they use the discovery socket.
    std::mutex link_lock_;
    socket_t discovery_socket_ = kNoSocket;
    std::uint64_t last_discovery_bind_ = 0;
    std::atomic<std::uint64_t> last_good_exchange_{0};
    std::atomic<std::int32_t> sign_in_attempts_{0};
    std::atomic<std::uint64_t> last_sign_in_attempt_{0};
    std::atomic<std::int32_t> keep_alive_failures_{0}; // since the last good keep-alive
    std::atomic<std::uint64_t> last_keep_alive_attempt_{0};
    std::atomic<std::uint64_t> last_time_fetch_{0};
    std::atomic<bool> time_synced_{false};

    // Lock B: the outgoing queue.
    std::mutex queue_lock_;
    std::deque<PendingEvent> queue_;

    // Lock C: waiting requests.
    std::mutex waiters_lock_;
    std::map<std::string, std::shared_ptr<Waiter>> waiters_;

    // Lock D: the current long connection.
    std::mutex connection_lock_;
    std::shared_ptr<LongConnection> connection_;
    std::int32_t connection_counter_ = 0;

    // Lock E: writes to a long connection's socket.
    std::mutex send_lock_;
};

} // namespace mv
