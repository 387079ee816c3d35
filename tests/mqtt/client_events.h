// What an MqttClient reported: the messages it delivered and how often it lost the connection.
#pragma once

#include "connection/mqtt_client.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace gptest {

struct ClientEvents {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> messages;
    std::atomic<int> lost{0};

    void attach(mv::MqttClient &c)
    {
        c.on_message = [this](const std::string &t, const std::string &p) {
            std::lock_guard lock(mutex);
            messages.emplace_back(t, p);
        };
        c.on_disconnect = [this] { ++lost; };
    }
    size_t count()
    {
        std::lock_guard lock(mutex);
        return messages.size();
    }
};

} // namespace gptest
