/*
 * Runs one MQTT session over a blocking socket: connect() performs the handshake on the caller's
 * thread, then hands the socket to a reader thread that parses packets, answers them, sends pings
 * and detects loss. Callers write from their own threads, and send_lock_ keeps packets whole on
 * the wire. A session ends either in disconnect_locked() or in connection_lost(); whichever takes
 * sock_ under send_lock_ closes the socket, and stop_ tells the reader that the end was wanted.
 * subscribe() blocks until the reader passes it the SUBACK verdict.
 */
#include "connection/mqtt_client.h"

#include "connection/mqtt_packet.h"
#include "core/clock.h"

#include <algorithm>
#include <chrono>

namespace mv {

namespace {
// Enough of an oversized packet for its fixed header, the longest topic, its packet id and the front
// of its payload.
constexpr std::size_t kOversizedHeadBytes = 5 + 2 + kMqttMaxStringBytes + 2 + 4096;
} // namespace

MqttClient::MqttClient(MqttTimings timings, SocketAbort *abort) : timings_(timings), abort_(abort) {}

// The reader is joined before the callbacks are cleared, so none of them can still be running.
// Must not run on the reader thread, which would then join itself.
MqttClient::~MqttClient()
{
    disconnect();
    on_message = nullptr;
    on_disconnect = nullptr;
    on_oversized = nullptr;
}

bool MqttClient::is_connected() const
{
    return connected_.load() && sock_.load() != kNoSocket;
}

bool MqttClient::connect(const std::string &host, std::uint16_t port, const std::string &client_id,
                         const std::string &user, const std::string &password, const std::string &will_topic,
                         const std::string &will_message, std::uint16_t keepalive)
{
    std::lock_guard life(lifecycle_);
    // Ends any earlier session and joins its reader. It also leaves stop_ set, so stop_ must be
    // cleared afterwards or the new reader would return at once.
    disconnect_locked();
    stop_ = false;
    keepalive_ = keepalive;

    const std::string packet = build_connect(client_id, user, password, will_topic, will_message, keepalive);
    if (packet.empty())
        return false;
    socket_t s = tcp_connect(host, port, timings_.connect_ms, -1, abort_);
    if (s == kNoSocket)
        return false;
    // From here the socket leaves the abort's reach whichever way the handshake ends.
    const bool accepted = handshake(s, packet);
    if (abort_)
        abort_->detach(s);
    // An abort that arrives after the CONNACK still wins: the accepted socket is closed and no
    // reader starts.
    if (!accepted || (abort_ && abort_->aborted())) {
        close_socket(s);
        return false;
    }
    {
        std::lock_guard lock(send_lock_);
        sock_ = s;
    }
    connected_ = true;
    // Set before the reader starts. Left at zero or at an old session's values, the times would
    // look like a long silence and could end the new connection at its first quiet poll.
    last_send_ = last_receive_ = steady_ms();
    ping_outstanding_ = false;
    ping_sent_ = 0;
    reader_ = std::thread(&MqttClient::reader_loop, this, s);
    return true;
}

// CONNECT out, then the CONNACK that accepts it.
bool MqttClient::handshake(socket_t s, const std::string &packet)
{
    if (!send_all(s, packet.data(), static_cast<std::int64_t>(packet.size()), timings_.write_ms))
        return false;
    // One deadline for the whole answer: a broker that trickles bytes cannot stretch the wait,
    // because each receive gets only what is left of ack_ms.
    const std::int64_t deadline = steady_ms() + timings_.ack_ms;
    std::string buffer;
    char chunk[2048];
    for (;;) {
        MqttPacket p;
        std::size_t used = 0;
        MqttParse r = parse_mqtt_packet(buffer, p, used);
        if (r == MqttParse::too_large)
            return false;
        buffer.erase(0, used);
        if (r == MqttParse::packet) {
            // Other packets before the CONNACK are dropped. A CONNACK too short for a return code
            // keeps 0xFF and so counts as a refusal.
            if (p.type == kMqttConnack)
                return p.return_code == 0;
            continue;
        }
        if (r == MqttParse::discarded)
            continue;
        std::int64_t left = deadline - steady_ms();
        int n = left > 0 ? recv_with_timeout(s, chunk, sizeof chunk, static_cast<std::int32_t>(left)) : -2;
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

void MqttClient::disconnect()
{
    std::lock_guard life(lifecycle_);
    disconnect_locked();
}

void MqttClient::disconnect_locked()
{
    // Set before send_lock_ is taken: a reader that reaches connection_lost() afterwards sees it
    // and leaves the socket to this method.
    stop_ = true;
    const bool was_connected = connected_.exchange(false);
    socket_t s;
    {
        std::lock_guard lock(send_lock_);
        s = sock_.exchange(kNoSocket);
    }
    if (s != kNoSocket) {
        // A proper DISCONNECT makes the broker drop the will instead of publishing it. It needs no
        // lock, since later writers already find kNoSocket in sock_.
        if (was_connected)
            send_all(s, kMqttDisconnectBytes.data(), static_cast<std::int64_t>(kMqttDisconnectBytes.size()),
                     timings_.disconnect_write_ms);
        shutdown_socket(s);
    }
    end_suback_wait();
    // A reader that ended by itself after a loss is still joinable and is collected here too. The
    // socket is closed only after the join, or the reader could receive on a descriptor number
    // already reused.
    if (reader_.joinable())
        reader_.join();
    close_socket(s);
}

// Empty bytes are how the builders report failure, so they are refused here. True means the bytes
// were handed to the socket, not that the broker got them; a failed write leaves it to the reader
// to declare the loss.
bool MqttClient::write_packet(std::string_view bytes)
{
    if (bytes.empty())
        return false;
    std::lock_guard lock(send_lock_);
    socket_t s = sock_.load();
    if (s == kNoSocket)
        return false;
    if (!send_all(s, bytes.data(), static_cast<std::int64_t>(bytes.size()), timings_.write_ms))
        return false;
    last_send_ = steady_ms();
    return true;
}

bool MqttClient::publish(const std::string &topic, const std::string &payload)
{
    if (!is_connected())
        return false;
    return write_packet(build_publish(topic, payload));
}

bool MqttClient::subscribe(const std::vector<std::string> &topics)
{
    if (!is_connected() || topics.empty())
        return false;
    std::uint16_t id;
    {
        std::lock_guard lock(suback_lock_);
        // Ids run from 1 to 65535 and wrap back to 1, because MQTT forbids packet id 0. The
        // awaited id is set before the write, so even an immediate SUBACK finds its match.
        packet_id_ = packet_id_ == 0xFFFF ? 1 : static_cast<std::uint16_t>(packet_id_ + 1);
        id = awaited_id_ = packet_id_;
        suback_result_ = -1;
        // Checked under the lock that end_suback_wait() takes: with the abort set before that
        // call, a subscription either sees it here or has its wait ended.
        if (abort_ && abort_->aborted())
            return false;
    }
    if (!write_packet(build_subscribe(id, topics)))
        return false;
    std::unique_lock lock(suback_lock_);
    suback_wake_.wait_for(lock, std::chrono::milliseconds(timings_.ack_ms), [&] { return suback_result_ != -1; });
    // A timeout leaves -1 and fails. The id differs when another subscribe() has meanwhile taken
    // over the single waiting slot.
    return awaited_id_ == id && suback_result_ == 1;
}

// A lost or ended connection cannot deliver the SUBACK any more: the waiter need not sit out its time.
void MqttClient::end_suback_wait()
{
    {
        std::lock_guard lock(suback_lock_);
        if (suback_result_ == -1)
            suback_result_ = 0;
    }
    suback_wake_.notify_all();
}

void MqttClient::handle_packet(const MqttPacket &p)
{
    switch (p.type) {
    case kMqttPublish:
        // These two bits are the QoS. Flags 0x0B give 0x02, QoS 1, which is acknowledged before
        // the message is passed on; QoS 0 needs no answer.
        if ((p.flags & 0x06) == 0x02)
            write_packet(build_puback(p.packet_id));
        on_message(p.topic, p.payload);
        break;
    case kMqttSuback: {
        {
            std::lock_guard lock(suback_lock_);
            if (p.packet_id != awaited_id_ || suback_result_ != -1)
                break;
            // One refused topic fails the whole subscription: codes 01 01 give 1, while 01 80 give
            // 0, as does a SUBACK without codes.
            suback_result_ = (!p.return_codes.empty() && p.return_codes.find('\x80') == std::string::npos) ? 1 : 0;
        }
        suback_wake_.notify_all();
        break;
    }
    case kMqttPingresp: ping_outstanding_ = false; break;
    default: break;
    }
}

void MqttClient::handle_oversized(std::string_view head, std::size_t size)
{
    MqttPacket p;
    if (!parse_publish_head(head, p))
        return;
    // Acknowledged like any other message, or the broker would hold it in flight for ever.
    if ((p.flags & 0x06) == 0x02)
        write_packet(build_puback(p.packet_id));
    on_oversized(p.topic, p.payload, size);
}

void MqttClient::reader_loop(socket_t s)
{
    if (stop_)
        return;
    std::string buffer;
    char chunk[4096];
    // A packet over the limit is skipped as it arrives; only its head is kept, to name it.
    std::size_t skip_left = 0, skip_size = 0;
    std::string skip_head;
    for (;;) {
        bool lost = false;
        int n = recv_with_timeout(s, chunk, sizeof chunk, timings_.poll_ms);
        if (n > 0) {
            last_receive_ = steady_ms();
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t at = 0;
            for (;;) {
                if (skip_left > 0) {
                    // For a packet of 2,000,000 bytes with its first 4,096 buffered, all 4,096 are
                    // taken and 1,995,904 remain to skip in later receives.
                    const std::size_t take = std::min(skip_left, buffer.size() - at);
                    if (skip_head.size() < kOversizedHeadBytes)
                        skip_head.append(buffer, at, std::min(take, kOversizedHeadBytes - skip_head.size()));
                    at += take;
                    skip_left -= take;
                    if (skip_left > 0)
                        break;
                    handle_oversized(skip_head, skip_size);
                    skip_head.clear();
                    continue;
                }
                MqttPacket p;
                std::size_t used = 0;
                MqttParse r = parse_mqtt_packet(std::string_view(buffer).substr(at), p, used);
                if (r == MqttParse::incomplete)
                    break;
                if (r == MqttParse::too_large) {
                    // The size counts from the first header byte and `at` has not moved, so the
                    // skip begins at the header and skip_head receives it as parse_publish_head()
                    // expects.
                    skip_left = skip_size = used;
                    continue;
                }
                at += used;
                if (r == MqttParse::packet)
                    handle_packet(p);
            }
            buffer.erase(0, at);
        } else if (n == -2) {
            // Our own sends say nothing about the broker: a broker that has gone silent is probed with
            // a ping however busy we are, and given up after one and a half periods without a byte.
            const std::int64_t now = steady_ms();
            const std::int64_t period = std::int64_t{keepalive_.load()} * 1000;
            const std::int64_t silent = now - last_receive_;
            // With a keep-alive of 60 s and the default timings, silence brings a ping at about 60
            // s and loss soon after 75 s, before the 90 s limit. With 20 s the silence limit of 30
            // s comes first. A keep-alive of 0 turns both off.
            if (ping_outstanding_ && now - ping_sent_ > timings_.ping_reply_ms) {
                lost = true;
            } else if (period > 0 && silent >= period + period / 2) {
                lost = true;
            } else if (!ping_outstanding_ && period > 0 && (now - last_send_ >= period || silent >= period)) {
                std::lock_guard lock(send_lock_);
                if (sock_.load() != s
                    || !send_all(s, kMqttPingreqBytes.data(), static_cast<std::int64_t>(kMqttPingreqBytes.size()),
                                 timings_.write_ms)) {
                    lost = true;
                } else {
                    last_send_ = now;
                    ping_sent_ = now;
                    ping_outstanding_ = true;
                }
            }
        } else {
            lost = true;
        }
        // Tested before the loss, because the shutdown in disconnect_locked() also ends the
        // receive and must not be reported.
        if (stop_)
            return;
        if (lost) {
            connection_lost(s);
            return;
        }
    }
}

void MqttClient::connection_lost(socket_t s)
{
    {
        std::lock_guard lock(send_lock_);
        // A disconnect that began first owns the socket and says nothing to the owner.
        if (stop_)
            return;
        connected_ = false;
        if (sock_.load() != s)
            return;
        sock_ = kNoSocket;
    }
    // With sock_ cleared, a later disconnect() no longer finds this socket. The callback comes
    // last and without a lock held, but on the reader thread, so it must not call disconnect().
    close_socket(s);
    end_suback_wait();
    on_disconnect();
}

} // namespace mv
