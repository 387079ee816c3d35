/*
 * Starts and stops the gateway role, keeps its settings and passes on what the device publishes.
 * start() loads the stored settings and opens the listener, whose thread serves the requests.
 * publish() first hands an answer to the request waiting under the same mid, then queues it for
 * the gateway, the API or the long connection. tick() delivers from that queue and runs the timed
 * work towards the gateway. Settings, waiters, connection and queue each have their own lock, and
 * stop() depends on its order: waiters and connection are released before the server thread is
 * joined.
 */
#include "lan/pvt_gateway.h"

#include "connection/broker_choice.h"
#include "core/device.h"
#include "core/device_core.h"
#include "core/device_storage.h"
#include "core/envelope.h"
#include "lan/pvt_protocol.h"

namespace mv {

namespace {

// One limit for all routes together. When it is reached the new event is refused and the older
// ones stay.
constexpr std::size_t kQueueLimit = 10;

} // namespace

PvtGateway::PvtGateway(MorvaneDevice &device) : device_(device) {}

// A std::thread destroyed while still joinable ends the program, so the server thread has to be
// joined first.
PvtGateway::~PvtGateway()
{
    stop();
}

std::int64_t PvtGateway::now_seconds() const
{
    return device_.now_ms() / 1000;
}

std::string PvtGateway::secret_copy()
{
    std::lock_guard guard(settings_lock_);
    return secret_;
}

std::uint32_t PvtGateway::local_port()
{
    std::lock_guard guard(settings_lock_);
    return local_port_;
}

// All three values must be there: an external binding with port 0 or without an address does not
// count as bound.
bool PvtGateway::bound()
{
    std::lock_guard guard(settings_lock_);
    return bound_address_.load() && !gateway_address_.empty() && gateway_port_ > 0;
}

// A link change passes false, so the protocol chosen at start() stays in force while the server
// runs.
void PvtGateway::load_gateway_info(bool with_proto)
{
    std::lock_guard guard(settings_lock_);
    const pvt::GatewaySettings s = pvt::read_gateway_info(device_.loaded_storage()->get_sys("gateway_info"));
    bound_address_.store(s.external);
    gateway_id_ = s.gateway;
    gateway_address_ = s.ip;
    gateway_port_ = s.port;
    api_address_ = s.api;
    time_address_ = s.ntp;
    if (with_proto)
        proto_ = s.protocol;
    last_time_fetch_ = 0;
    time_synced_ = false;
}

void PvtGateway::load_user_info()
{
    std::lock_guard guard(settings_lock_);
    // Defaults come first, so a missing or unreadable record leaves port 80, no tag and no secret
    // instead of earlier values.
    local_port_ = 80;
    device_tag_.clear();
    secret_.clear();
    const json user = parse_json_object(device_.loaded_storage()->get_sys("user_info"));
    if (!user.is_object())
        return;
    auto text = [&](const char *name) {
        auto it = user.find(name);
        return it == user.end() ? std::string() : json_to_text(*it);
    };
    auto client = user.find("client");
    const std::int64_t port = client == user.end() ? 0 : json_to_int64(*client);
    // 8080 is taken as it is; 0, a negative number or 70000 falls back to 80.
    local_port_ = port > 0 && port <= 65535 ? static_cast<std::uint32_t>(port) : 80;
    device_tag_ = text("key");
    secret_ = text("secret");
}

// Can be called while running, since it stops first. The stop flag must be cleared before the
// listener opens, or the new thread would end at once, and the settings must be loaded by then
// because they give the port. If no port opens, running_ stays false.
bool PvtGateway::start()
{
    stop();
    stopping_.store(false);
    load_user_info();
    load_gateway_info(true);
    clear_sign_in();
    if (!open_listener())
        return false;
    running_.store(true);
    device_.set_sys_state(SysState::online);
    {
        std::lock_guard guard(link_lock_);
        poll_discovery();
    }
    std::string proto;
    std::uint32_t port;
    bool unsigned_requests;
    {
        std::lock_guard guard(settings_lock_);
        proto = proto_;
        port = local_port_;
        unsigned_requests = secret_.empty();
    }
    device_.log("PVT", "gateway " + proto + " mode, listen on " + std::to_string(port));
    if (unsigned_requests)
        device_.log("PVT", "warning: no shared secret, requests on port " + std::to_string(port)
                               + " are not signed and any host on the network may send them");
    return true;
}

// Both flags are set first, so that the server loop and a running tick() stop at their next check.
void PvtGateway::stop()
{
    running_.store(false);
    stopping_.store(true);
    // Waiting requests end first, so the server thread is free to finish before it is joined.
    {
        std::lock_guard guard(waiters_lock_);
        for (auto &[mid, waiter] : waiters_) {
            std::lock_guard wait_guard(waiter->mutex);
            // The waiting request wakes with an empty answer instead of sitting out its three
            // seconds.
            waiter->done = true;
            waiter->wake.notify_all();
        }
        waiters_.clear();
    }
    std::shared_ptr<LongConnection> connection;
    {
        std::lock_guard guard(connection_lock_);
        // Taking the connection out makes its loop see that it is no longer current; the shutdown
        // below ends its wait on the socket.
        connection = std::move(connection_);
    }
    if (connection)
        shutdown_socket(connection->socket);
    stop_server();
    {
        // tick() holds this lock for its whole run, so this waits until a running tick has ended.
        std::lock_guard guard(link_lock_);
        close_socket(discovery_socket_);
        last_discovery_bind_ = 0;
    }
    {
        std::lock_guard guard(queue_lock_);
        queue_.clear();
    }
    last_time_fetch_ = 0;
    time_synced_ = false;
    clear_sign_in();
}

void PvtGateway::clear_sign_in()
{
    signed_in_.store(false);
    last_good_exchange_.store(0);
    sign_in_attempts_.store(0);
    last_sign_in_attempt_.store(0);
    keep_alive_failures_.store(0);
    last_keep_alive_attempt_.store(0);
}

// Switches to the stored gateway settings without restarting the server. Events queued for the old
// link are dropped, messages for the long connection are kept, and sign-in starts from zero.
void PvtGateway::apply_link_change()
{
    drop_link_events();
    load_gateway_info(false);
    if (bound()) {
        // A bound device serves no long connection: its loop ends at the shutdown.
        std::lock_guard guard(connection_lock_);
        if (connection_)
            shutdown_socket(connection_->socket);
    }
    clear_sign_in();
}

bool PvtGateway::reset_link()
{
    if (!running())
        return false;
    // Read before the change, which clears it; the result tells whether a signed-in link was given
    // up.
    const bool was_linked = signed_in();
    apply_link_change();
    return was_linked;
}

bool PvtGateway::bind_gateway(std::uint32_t gateway, const std::string &address, std::int32_t port)
{
    const std::string stored = device_.loaded_storage()->get_sys("gateway_info");
    return store_gateway_info(pvt::merge_binding(stored, gateway, address, port));
}

// Saves first, so a failed write leaves the running settings as they were. When the role is
// stopped, the next start() loads the record.
bool PvtGateway::store_gateway_info(const json &record)
{
    if (!device_.loaded_storage()->set_sys("gateway_info", json_compact(record)))
        return false;
    if (running())
        apply_link_change();
    return true;
}

// The result tells whether the message was queued for some route. Waking a waiting request does
// not count towards it, and the message still goes on to the queue.
bool PvtGateway::publish(std::int32_t topic, const std::string &mid, const std::string &data, std::uint32_t device)
{
    if (data.size() > pvt::kMaxData)
        return false;
    const std::string envelope = build_envelope(mid, data, device, device_.now_ms());
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard guard(waiters_lock_);
        // The waiter is removed when it is found, so only the first message with this mid answers
        // the request.
        auto it = waiters_.find(mid);
        if (it != waiters_.end()) {
            waiter = it->second;
            waiters_.erase(it);
        }
    }
    if (waiter) {
        std::lock_guard guard(waiter->mutex);
        waiter->answer = envelope;
        waiter->done = true;
        waiter->wake.notify_all();
    }
    // A bound device uses route 0 alone; the API and the long connection are served only when it
    // is unbound.
    if (bound())
        return queue_event({topic, 0, 0, envelope});

    bool has_api;
    {
        std::lock_guard guard(settings_lock_);
        has_api = !api_address_.empty();
    }
    bool taken = false;
    if (has_api)
        taken = queue_event({topic, 1, 0, envelope});
    std::shared_ptr<LongConnection> connection = current_connection();
    if (connection && connection->authenticated.load() && topic == kSysTopicEvent) {
        // Parsed without exceptions: {"a":1} goes out as an object, while text that is not JSON
        // goes out as a string.
        json value = json::parse(data, nullptr, false);
        if (value.is_discarded())
            value = data;
        const json message{{"action", "event"}, {"data", value}, {"mid", mid}};
        // The call stands on the left so that it runs even when the API route already took the
        // message.
        taken = queue_for_connection(connection, message) || taken;
    }
    return taken;
}

bool PvtGateway::queue_event(PendingEvent item)
{
    std::lock_guard guard(queue_lock_);
    if (queue_.size() >= kQueueLimit)
        return false;
    queue_.push_back(std::move(item));
    return true;
}

std::shared_ptr<LongConnection> PvtGateway::current_connection()
{
    std::lock_guard guard(connection_lock_);
    return connection_;
}

bool PvtGateway::queue_for_connection(const std::shared_ptr<LongConnection> &connection, const json &message)
{
    if (!connection || !connection->authenticated.load() || current_connection() != connection)
        return false;
    return queue_event({kSysTopicEvent, 2, connection->id, json_compact(message)});
}

void PvtGateway::drop_link_events()
{
    std::lock_guard guard(queue_lock_);
    // Route 2 belongs to the long connection, which does not depend on the gateway link.
    std::erase_if(queue_, [](const PendingEvent &e) { return e.route != 2; });
}

void PvtGateway::drop_connection_events(std::int32_t id)
{
    std::lock_guard guard(queue_lock_);
    std::erase_if(queue_, [id](const PendingEvent &e) { return e.route == 2 && e.connection_id == id; });
}

// Holds link_lock_ throughout, so stop() cannot close the discovery socket under it. running() is
// checked under the lock because a stop may have finished while this call waited.
void PvtGateway::tick()
{
    std::lock_guard guard(link_lock_);
    if (!running())
        return;
    poll_discovery();
    deliver_queued_item();
    // Each step may wait for the network; a stop in between ends the tick.
    if (stopping_.load())
        return;
    // Sign-in and keep-alive need a gateway to talk to; the time sync below also runs unbound.
    if (bound()) {
        sign_in(false);
        if (stopping_.load())
            return;
        keep_alive();
    }
    if (!stopping_.load())
        sync_time();
}

} // namespace mv
