/*
 * Gives tests blocking calls on top of a libmosquitto client whose network thread reports results
 * through callbacks. The callbacks store the connect code, acknowledged message ids and received
 * messages under one mutex and notify a condition variable, on which the calling thread waits.
 * connect() has to come first, because it starts the network thread.
 */
#include "mosquitto_peer.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace gptest {
namespace {

std::once_flag lib_once;

} // namespace

MosquittoPeer::MosquittoPeer(const std::string &client_id)
{
    // Library set-up is global to the process, so all peers share one call.
    std::call_once(lib_once, [] { mosquitto_lib_init(); });
    // A null id together with a clean session makes the library generate one. The callbacks get
    // this pointer back as self, so the object must stay at its address while mosq_ lives.
    mosq_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, &MosquittoPeer::on_connect);
    mosquitto_subscribe_callback_set(mosq_, &MosquittoPeer::on_subscribe);
    mosquitto_publish_callback_set(mosq_, &MosquittoPeer::on_publish);
    mosquitto_message_callback_set(mosq_, &MosquittoPeer::on_message);
}

MosquittoPeer::~MosquittoPeer()
{
    // Ends the network thread before the client it works on is destroyed.
    disconnect();
    mosquitto_destroy(mosq_);
}

void MosquittoPeer::on_connect(mosquitto *, void *self, int rc)
{
    auto *p = static_cast<MosquittoPeer *>(self);
    std::lock_guard lock(p->mutex_);
    p->connack_ = rc;
    p->cv_.notify_all();
}

void MosquittoPeer::on_subscribe(mosquitto *, void *self, int mid, int, const int *)
{
    auto *p = static_cast<MosquittoPeer *>(self);
    std::lock_guard lock(p->mutex_);
    p->subacks_.push_back(mid);
    p->cv_.notify_all();
}

void MosquittoPeer::on_publish(mosquitto *, void *self, int mid)
{
    auto *p = static_cast<MosquittoPeer *>(self);
    std::lock_guard lock(p->mutex_);
    p->pubacks_.push_back(mid);
    p->cv_.notify_all();
}

void MosquittoPeer::on_message(mosquitto *, void *self, const mosquitto_message *m)
{
    auto *p = static_cast<MosquittoPeer *>(self);
    std::lock_guard lock(p->mutex_);
    // Copies everything, since the library frees the message after the callback. The explicit
    // length keeps zero bytes in the payload.
    p->messages_.push_back({m->topic, std::string(static_cast<const char *>(m->payload), m->payloadlen), m->qos});
    p->cv_.notify_all();
}

bool MosquittoPeer::connect(const std::string &host, uint16_t port, const std::string &user,
                            const std::string &password, int timeout_ms)
{
    mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    if (mosquitto_connect(mosq_, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS)
        return false;
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
        return false;
    loop_running_ = true;
    std::unique_lock lock(mutex_);
    // A negative code means no answer yet. A refusal such as 5 ends the wait at once and gives
    // false, as does a time-out.
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return connack_ >= 0; });
    return connack_ == 0;
}

bool MosquittoPeer::subscribe(const std::string &topic, int qos, int timeout_ms)
{
    int mid = 0;
    if (mosquitto_subscribe(mosq_, &mid, topic.c_str(), qos) != MOSQ_ERR_SUCCESS)
        return false;
    std::unique_lock lock(mutex_);
    // The acknowledgement can arrive before the lock is taken. Its id is then already in the list,
    // and the condition is tested before any sleep, so it is not missed.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return std::find(subacks_.begin(), subacks_.end(), mid) != subacks_.end(); });
}

bool MosquittoPeer::publish(const std::string &topic, const std::string &payload, int qos, int timeout_ms, bool retain)
{
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain)
        != MOSQ_ERR_SUCCESS)
        return false;
    // The broker does not acknowledge QoS 0, so true here means only that the library accepted the
    // message.
    if (qos == 0)
        return true;
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return std::find(pubacks_.begin(), pubacks_.end(), mid) != pubacks_.end(); });
}

void MosquittoPeer::disconnect()
{
    if (!loop_running_)
        return;
    mosquitto_disconnect(mosq_);
    // Without force, this waits for the network thread to end, which needs the disconnect before
    // it. mutex_ must not be held here, as a running callback may be waiting for it.
    mosquitto_loop_stop(mosq_, false);
    loop_running_ = false;
}

std::vector<ReceivedMessage> MosquittoPeer::messages() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

bool MosquittoPeer::wait_messages(size_t n, int timeout_ms) const
{
    std::unique_lock lock(mutex_);
    // Counts from construction, as messages are not removed: with 2 already received, n = 3 waits
    // for one more.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return messages_.size() >= n; });
}

int MosquittoPeer::connack_code() const
{
    std::lock_guard lock(mutex_);
    return connack_;
}

} // namespace gptest
