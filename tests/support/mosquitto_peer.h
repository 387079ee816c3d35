// An independent MQTT client on libmosquitto, for checking our own client against the broker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace gptest {

struct ReceivedMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
};

class MosquittoPeer {
public:
    explicit MosquittoPeer(const std::string &client_id = {});
    ~MosquittoPeer();
    MosquittoPeer(const MosquittoPeer &) = delete;
    MosquittoPeer &operator=(const MosquittoPeer &) = delete;

    // Waits for the CONNACK; false when refused or nothing came in time.
    bool connect(const std::string &host, uint16_t port, const std::string &user, const std::string &password,
                 int timeout_ms = 5000);
    bool subscribe(const std::string &topic, int qos, int timeout_ms = 5000); // waits for the SUBACK
    // QoS 0: handed to the library; QoS 1: waits for the PUBACK.
    bool publish(const std::string &topic, const std::string &payload, int qos, int timeout_ms = 5000,
                 bool retain = false);
    void disconnect();

    std::vector<ReceivedMessage> messages() const;
    bool wait_messages(size_t n, int timeout_ms = 5000) const;
    int connack_code() const;

private:
    static void on_connect(mosquitto *, void *self, int rc);
    static void on_subscribe(mosquitto *, void *self, int mid, int, const int *);
    static void on_publish(mosquitto *, void *self, int mid);
    static void on_message(mosquitto *, void *self, const mosquitto_message *m);

    mosquitto *mosq_ = nullptr;
    bool loop_running_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    int connack_ = -1;
    std::vector<int> subacks_;
    std::vector<int> pubacks_;
    std::vector<ReceivedMessage> messages_;
};

} // namespace gptest
