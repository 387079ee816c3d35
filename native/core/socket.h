// The socket layer every network user of the library goes through (MQTT, HTTP, LAN gateway).
// Every wait is a poll on one socket with a time-out in milliseconds; outcomes are small integers or flags.
// The layer keeps no state; sockets belong to the caller.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace mv {

using socket_t = int;
inline constexpr socket_t kNoSocket = -1;

enum class SocketWait { read, write };

// > 0 ready, 0 time-out, < 0 failure. A negative time-out waits not at all.
int poll_socket(socket_t s, SocketWait direction, std::int32_t timeout_ms);
int wait_readable(socket_t s, std::int32_t timeout_ms);

// The accepted socket, or -1 when nothing arrived in time or the wait failed.
socket_t accept_with_timeout(socket_t listener, std::int32_t timeout_ms);

// Bytes read (> 0), 0 peer closed, -1 error, -2 time-out.
int recv_with_timeout(socket_t s, char *buf, int cap, std::int32_t timeout_ms);

// Bytes read (0 or more), -1 error, -2 time-out or failed wait. The sender's dotted address and port go to
// the out values (the address text keeps its old value when it cannot be written).
int recvfrom_with_timeout(socket_t s, char *buf, int cap, std::int32_t timeout_ms, std::string &from_addr,
                          std::uint16_t &from_port);

// True when every byte was sent; the time-out bounds each wait for writability, not the whole transfer.
bool send_all(socket_t s, const char *data, std::int64_t len, std::int32_t timeout_ms);
// True when the whole datagram went to the IPv4 dotted address.
bool sendto_ipv4(socket_t s, const char *data, int len, const std::string &addr, std::uint16_t port);

// Shuts both directions down and closes; the variable becomes -1. A -1 socket is left alone.
void close_socket(socket_t &s);
// Shuts both directions down without closing, so a reader blocked on another thread returns.
void shutdown_socket(socket_t s);

// Lets another thread end the network waits of exchanges in progress: abort() shuts down every socket
// attached now and refuses every later one, so each wait returns at once as a failure.
class SocketAbort {
public:
    // False when abort() came first: the caller closes the socket and gives up.
    bool attach(socket_t s);
    // Before the socket is closed, so a later abort() never shuts down a reused descriptor.
    void detach(socket_t s);
    void abort();
    bool aborted() const;

private:
    mutable std::mutex lock_;
    std::vector<socket_t> sockets_;
    bool aborted_ = false;
};

// A connected, blocking TCP socket with TCP_NODELAY, or -1. Each resolved address may use the whole
// time-out; total_ms (when not negative) bounds all of them together. With an abort, the socket is
// attached to it from before the connect wait on; the caller detaches the returned socket.
socket_t tcp_connect(const std::string &host, std::uint16_t port, std::int32_t timeout_ms, std::int32_t total_ms = -1,
                     SocketAbort *abort = nullptr);
// A listening IPv4 TCP socket on all interfaces (backlog 4), or -1. Port 0 is replaced by the chosen port.
socket_t tcp_listen(std::uint16_t &port);
// A bound IPv4 UDP socket on all interfaces, or -1.
socket_t udp_bind(std::uint16_t port);

} // namespace mv
