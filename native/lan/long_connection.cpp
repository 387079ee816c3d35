// The one long connection of the private LAN role: JSON lines over raw TCP, or WebSocket text frames.
#include "lan/pvt_gateway.h"

#include "core/device.h"
#include "lan/pvt_protocol.h"
#include "lan/websocket_codec.h"

namespace mv {

namespace {

// Holds for signed-in peers too: two minutes without input end the connection.
constexpr std::uint32_t kIdleLimitMs = 120'000;
// The shorter silence allowed before sign-in; each input starts it anew, while the deadline below
// runs from the connect.
constexpr std::uint32_t kAuthIdleLimitMs = 5'000;
// A peer that trickles bytes without ever signing in is dropped this long after it connected.
constexpr std::uint32_t kAuthDeadlineMs = 10'000;
constexpr std::uint32_t kPingIntervalMs = 30'000;
// Bounds the bytes gathered for raw lines, so a line that never ends cannot grow the buffer
// without limit.
constexpr std::size_t kMaxRawInput = 2048;
constexpr std::size_t kMaxFramePayload = 2048;
// Header, extended length and masking key of the largest frame read, and its payload.
constexpr std::size_t kMaxFrameBytes = 4 + 4 + kMaxFramePayload;
// Bounds the work done for one read before the loop checks its limits and the stop flag again.
constexpr int kLinesPerChunk = 16;
constexpr std::int32_t kIoWaitMs = 3000;

// The WebSocket opcodes the loop handles. A frame with another one, such as close (8), ends the
// connection.
enum Opcode : std::uint8_t { kText = 1, kPing = 9, kPong = 10 };

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

// Runs the connection on the server thread until it ends; mode 0 is raw lines, mode 1 WebSocket.
// It returns at once when the device is bound or a connection exists. Ordinary messages are not
// written here but queued, and write_queued_message sends them. The socket stays open on return,
// for the caller to close.
void PvtGateway::serve_long_connection(socket_t s, std::uint8_t mode)
{
    if (bound())
        return;
    auto connection = std::make_shared<LongConnection>();
    {
        std::lock_guard guard(connection_lock_);
        if (connection_)
            return;
        // The id marks queued messages as belonging to this connection, so that leftovers do not
        // reach the next peer.
        connection_counter_ = connection_counter_ == -1 ? 1 : connection_counter_ + 1;
        connection->id = connection_counter_;
        connection->socket = s;
        connection->mode = mode;
        connection->created = connection->last_input = connection->last_ping = device_.uptime_ms();
        connection_ = connection;
    }
    while (!stopping_.load()) {
        // Another thread may have closed the connection, for example after a failed write;
        // connection_ then no longer points to this one.
        if (current_connection() != connection)
            break;
        const std::uint32_t now = device_.uptime_ms();
        if (past_limits(*connection))
            break;
        // Only raw connections get this ping, and only after sign-in. It needs a free place in the
        // queue; with a full queue the connection ends.
        if (connection->authenticated.load() && mode == 0 && now - connection->last_ping > kPingIntervalMs) {
            connection->last_ping = now;
            if (!queue_for_connection(connection, json{{"action", "ping"}}))
                break;
        }
        // The short wait lets the stop flag and the limits be checked about ten times a second
        // while the peer is quiet.
        const int ready = wait_readable(s, 100);
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        if (mode == 0) {
            char chunk[1024];
            const int n = recv_with_timeout(s, chunk, sizeof chunk, 100);
            if (n == -2)
                continue;
            if (n <= 0)
                break;
            connection->input.append(chunk, static_cast<std::size_t>(n));
            connection->last_input = device_.uptime_ms();
            // Measured before lines are taken out, so several short lines waiting together count
            // as one sum.
            if (connection->input.size() > kMaxRawInput)
                break;
            drain_lines(connection);
        } else {
            WebSocketFrame frame;
            if (!read_frame(*connection, frame))
                break;
            connection->last_input = device_.uptime_ms();
            if (frame.opcode == kText)
                handle_long_message(connection, frame.payload);
            else if (frame.opcode == kPing) {
                // The pong is written directly, not queued. The lock keeps it from landing in the
                // middle of a frame another thread is sending.
                std::lock_guard guard(send_lock_);
                if (!write_frame(s, kPong, frame.payload))
                    break;
            } else if (frame.opcode != kPong)
                break;
        }
    }
    close_long_connection(connection->id);
    // A writer that took the connection before it was closed finishes before the caller closes the socket.
    std::lock_guard guard(send_lock_);
}

// May be called from several places and threads: the first call with the current id takes the
// connection out, and later ones find nothing to do. The shutdown wakes a loop waiting on the
// socket, but the descriptor is left for server_loop to close.
void PvtGateway::close_long_connection(std::int32_t id)
{
    std::shared_ptr<LongConnection> connection;
    {
        std::lock_guard guard(connection_lock_);
        if (!connection_ || connection_->id != id)
            return;
        connection = std::move(connection_);
    }
    shutdown_socket(connection->socket);
    drop_connection_events(id);
}

// Takes whole lines off the front of the buffer. From "a\r\nb" it handles "a" and keeps "b" until
// its line break arrives.
void PvtGateway::drain_lines(const std::shared_ptr<LongConnection> &connection)
{
    for (int handled = 0; handled < kLinesPerChunk; ++handled) {
        const std::size_t end = connection->input.find('\n');
        if (end == std::string::npos)
            return;
        std::string line = connection->input.substr(0, end);
        connection->input.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        handle_long_message(connection, line);
        // The message may have closed the connection, for example by a failed sign-in; the lines
        // after it are then not handled.
        if (current_connection() != connection)
            return;
    }
}

// Passes each message through gates in order: valid JSON object, sign-in, known action, mid
// length, data. Failing the first two closes the connection without a reply, while the later ones
// answer with code 400 and keep it open.
void PvtGateway::handle_long_message(const std::shared_ptr<LongConnection> &connection, const std::string &text)
{
    const json message = parse_json_object(text);
    if (!message.is_object()) {
        close_long_connection(connection->id);
        return;
    }
    auto text_of = [&](const char *name) {
        auto it = message.find(name);
        return it == message.end() ? std::string() : json_to_text(*it);
    };
    // A reply that cannot be queued closes the connection, so the peer is not left waiting for it.
    auto send = [&](const json &reply) {
        if (!queue_for_connection(connection, reply))
            close_long_connection(connection->id);
    };
    std::string action = text_of("action");
    if (!connection->authenticated.load()) {
        // The two fields are put together as a query string, so the sign is checked just as for an
        // HTTP request.
        if (action == "auth" && check_request("sign=" + text_of("sign") + "&ts=" + text_of("ts")) == "ok") {
            // Must come before the reply: queue_for_connection refuses a connection that is not
            // signed in.
            connection->authenticated.store(true);
            send(json{{"action", "auth"}, {"code", 200}, {"msg", "ok"}});
        } else {
            close_long_connection(connection->id);
        }
        return;
    }
    if (action == "auth") {
        close_long_connection(connection->id);
        return;
    }
    if (action == "ping") {
        send(json{{"action", "pong"}});
        return;
    }
    if (action.empty())
        action = "order";
    if (action != "order" && action != "control" && action != "config" && action != "ntp") {
        send(json{{"action", action}, {"code", 400}, {"msg", "unknown action"}});
        return;
    }
    std::string mid = text_of("mid");
    // Counted in bytes: a mid of eight passes, one of nine is refused.
    if (mid.size() > 8) {
        send(json{{"action", action}, {"code", 400}, {"msg", "wrong mid"}});
        return;
    }
    auto data = message.find("data");
    if (data == message.end()) {
        send(json{{"action", action},
                  {"code", 400},
                  {"mid", mid.empty() ? device_.new_mid() : mid},
                  {"msg", "missing data"}});
        return;
    }
    std::string used;
    // Blocks the loop for up to three seconds while the device answers, so further input waits.
    json reply = parse_json_object(dispatch_request(action, json_compact(*data), &used));
    reply["action"] = action;
    // The peer gets its own mid back to match the reply; without one it learns the mid used for
    // the dispatch.
    reply["mid"] = mid.empty() ? used : mid;
    send(reply);
}

// Unsigned subtraction stays right when the millisecond counter wraps: with last input at
// 4294967000 and now at 200, the difference is 496.
bool PvtGateway::past_limits(const LongConnection &connection) const
{
    const std::uint32_t now = device_.uptime_ms();
    if (now - connection.last_input > kIdleLimitMs)
        return true;
    return !connection.authenticated.load()
           && (now - connection.last_input > kAuthIdleLimitMs || now - connection.created > kAuthDeadlineMs);
}

// Starts with no bytes and lets read_client_frame say how many it needs in total, then reads no
// more than what is missing. Bytes of the next frame thus stay in the socket, and nothing has to
// be carried over between calls.
bool PvtGateway::read_frame(const LongConnection &connection, WebSocketFrame &frame)
{
    std::string bytes;
    std::size_t wanted = 0;
    char chunk[kMaxFrameBytes];
    for (;;) {
        const FrameRead read = read_client_frame(bytes, kMaxFramePayload, frame, wanted);
        if (read == FrameRead::frame)
            return true;
        if (read == FrameRead::refused)
            return false;
        // The connection's limits hold inside a frame too: a peer dripping one frame cannot keep the server.
        if (past_limits(connection))
            return false;
        // A stop, a closed peer and three seconds without a byte all end the frame, and with it
        // the connection.
        const int n = receive(connection.socket, chunk, static_cast<int>(wanted - bytes.size()), kIoWaitMs);
        if (n <= 0)
            return false;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

// The caller must hold send_lock_, so that frames from two threads do not mix. An empty result
// from the encoder counts as a failure.
bool PvtGateway::write_frame(socket_t s, std::uint8_t opcode, const std::string &payload)
{
    const std::string frame = websocket_frame(opcode, payload);
    if (frame.empty())
        return false;
    return send_all(s, frame.data(), static_cast<std::int64_t>(frame.size()), kIoWaitMs);
}

// Answers the handshake only when all four headers fit; otherwise nothing is sent and the caller
// can still reply with 400.
bool PvtGateway::accept_websocket(socket_t s, const std::string &head)
{
    const std::string upgrade = lower(pvt::find_header(head, "Upgrade"));
    const std::string connection = lower(pvt::find_header(head, "Connection"));
    const std::string version = pvt::find_header(head, "Sec-WebSocket-Version");
    const std::string key = pvt::find_header(head, "Sec-WebSocket-Key");
    // Connection may list several values, as in "keep-alive, Upgrade", so it is searched, while
    // Upgrade has to match as a whole.
    if (upgrade != "websocket" || connection.find("upgrade") == std::string::npos || version != "13" || key.empty())
        return false;
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: "
                               + websocket_accept_key(key) + "\r\n\r\n";
    return send_all(s, answer.data(), static_cast<std::int64_t>(answer.size()), kIoWaitMs);
}

// Sends one queued message to the long connection it was meant for. If that connection has gone or
// another took its place, the message is dropped.
void PvtGateway::write_queued_message(const PendingEvent &item)
{
    std::shared_ptr<LongConnection> connection;
    bool written;
    {
        // Under the send lock, so the server cannot close the socket while it is written.
        std::lock_guard guard(send_lock_);
        connection = current_connection();
        if (!connection || connection->id != item.connection_id || !connection->authenticated.load())
            return;
        if (connection->mode == 1) {
            written = write_frame(connection->socket, kText, item.text);
        } else {
            // The line break ends the message for the peer; compact JSON holds none itself, since
            // strings escape it.
            const std::string line = item.text + "\n";
            written = send_all(connection->socket, line.data(), static_cast<std::int64_t>(line.size()), kIoWaitMs);
        }
    }
    // After a failed send the peer may hold half a message, so the stream cannot go on.
    if (!written)
        close_long_connection(connection->id);
}

} // namespace mv
