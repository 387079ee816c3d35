// The fake cloud's activation and registration endpoints: every request's "sign" is checked with the
// test product secret (digest computed here independently of the device library), and the replies come
// from the script: queued replies first, then an activation with the test identity and a registration
// that points the device at the given broker.
#pragma once

#include "fake_cloud.h"
#include "mosquitto_broker.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace gptest {

struct CloudIdentity {
    std::string product_key = "pk-test";
    std::string product_secret = "ps-test";
    uint32_t device_id = 4711;
    std::string device_key = "dk-test";
    std::string device_secret = "ds-test";
};

// Lower-case hex MD5 of the values joined with ".".
std::string joined_md5(const std::vector<std::string> &values);
bool activation_sign_valid(const RecordedRequest &r, const std::string &product_secret);
// Platform registrations sign with the product secret, private ones without it (empty product_secret).
bool registration_sign_valid(const RecordedRequest &r, const std::string &product_secret);
// The device's broker login as the cloud platform derives it from the registration's client id
// "<prefix>.<rest>": user "<product key>.<device key>.<rest>", password the MD5 of
// "<product secret>.<device secret>.<rest>".
BrokerUser platform_broker_user(const CloudIdentity &id, const std::string &client);

class CloudProvisioning {
public:
    CloudProvisioning(FakeCloud &cloud, CloudIdentity identity);

    // Registration replies name this broker and MQTT client id; extra members join the reply's data.
    void point_at(const std::string &host, uint16_t port, const std::string &client,
                  nlohmann::json extra = nlohmann::json::object());

    // Requests whose sign did not check out (they were answered with code 403).
    size_t bad_signs() const;

    static constexpr const char *kActivationPath = "/active/";
    static constexpr const char *kRegistrationPath = "/reg/v4/";

private:
    FakeCloud &cloud_;
    CloudIdentity id_;
    mutable std::mutex mutex_;
    std::string host_;
    uint16_t port_ = 0;
    std::string client_;
    nlohmann::json extra_ = nlohmann::json::object();
    size_t bad_ = 0;
};

} // namespace gptest
