/*
 * Plays the cloud's side of device provisioning for tests. The constructor installs two responders
 * in the fake cloud, which check a request's identity and sign and then answer with the device's
 * identity or with the broker to use. The responders keep a pointer to this object, so it has to
 * live as long as the cloud can still receive requests. Call point_at() before the device
 * registers, or the reply names an empty host and port 0. A mutex guards the state the responders
 * share with the test.
 */
#include "cloud_provisioning.h"

#include <openssl/evp.h>

namespace gptest {

std::string joined_md5(const std::vector<std::string> &values)
{
    std::string joined;
    // An empty value keeps its dot: "a", "" and "b" give "a..b", so a missing parameter changes
    // the digest.
    for (size_t i = 0; i < values.size(); ++i)
        joined += (i ? "." : "") + values[i];
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: the byte 0x4f becomes "4f".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

bool activation_sign_valid(const RecordedRequest &r, const std::string &product_secret)
{
    return r.param("sign")
           == joined_md5({r.param("code"), r.param("product"), r.param("mac"), product_secret, r.param("ts")});
}

bool registration_sign_valid(const RecordedRequest &r, const std::string &product_secret)
{
    std::vector<std::string> values{r.param("bench"), r.param("product"), r.param("device"), r.param("key"),
                                    r.param("secret")};
    // An empty secret is left out altogether; joining it as an empty value would add a dot and
    // change the digest.
    if (!product_secret.empty())
        values.push_back(product_secret);
    values.push_back(r.param("ts"));
    return r.param("sign") == joined_md5(values);
}

BrokerUser platform_broker_user(const CloudIdentity &id, const std::string &client)
{
    // "pre.abc" gives "abc". Without a dot, find() returns npos, and npos + 1 is 0, so the whole
    // id is used.
    const std::string rest = client.substr(client.find('.') + 1);
    return {id.product_key + "." + id.device_key + "." + rest, joined_md5({id.product_secret, id.device_secret, rest})};
}

namespace {

ScriptedReply json_reply(const nlohmann::json &body)
{
    return ScriptedReply{200, {}, body.dump(), 0, {}};
}

} // namespace

CloudProvisioning::CloudProvisioning(FakeCloud &cloud, CloudIdentity identity) : cloud_(cloud), id_(std::move(identity))
{
    cloud_.respond(kActivationPath, [this](const RecordedRequest &r) {
        std::lock_guard lock(mutex_);
        if (r.method != "GET" || r.param("product") != id_.product_key
            || !activation_sign_valid(r, id_.product_secret)) {
            // The count also takes in a wrong method or product, not only a wrong sign.
            ++bad_;
            return json_reply({{"code", 403}, {"data", {{"msg", "bad sign"}}}});
        }
        return json_reply({{"code", 200},
                           {"data",
                            {{"id", id_.device_id},
                             {"key", id_.device_key},
                             {"secret", id_.device_secret},
                             {"brand", {{"name", "Test brand"}, {"pre", "tb"}, {"debug", "0"}, {"psk", "psk-1"}}}}}});
    });
    cloud_.respond(kRegistrationPath, [this](const RecordedRequest &r) {
        std::lock_guard lock(mutex_);
        if (r.method != "POST" || r.param("key") != id_.device_key || r.param("secret") != id_.device_secret
            || !registration_sign_valid(r, id_.product_secret)) {
            ++bad_;
            return json_reply({{"code", 403}, {"data", {{"delay", 5}}}});
        }
        // The extra members go in first, so the broker's own fields win over extras of the same
        // name.
        nlohmann::json data = extra_;
        data["server"] = host_;
        data["port"] = port_;
        data["client"] = client_;
        return json_reply({{"code", 200}, {"data", data}});
    });
}

void CloudProvisioning::point_at(const std::string &host, uint16_t port, const std::string &client,
                                 nlohmann::json extra)
{
    std::lock_guard lock(mutex_);
    host_ = host;
    port_ = port;
    client_ = client;
    extra_ = std::move(extra);
}

size_t CloudProvisioning::bad_signs() const
{
    std::lock_guard lock(mutex_);
    return bad_;
}

} // namespace gptest
