// Registration: with the cloud platform (which names the broker to use), or with a private server.
#include "connection/cloud_request.h"
#include "core/device.h"
#include "core/device_core.h"
#include "core/device_storage.h"
#include "core/text_json.h"

namespace mv {

namespace {

const json *member(const json &object, const char *name)
{
    // The result points into the object that was passed in, so it must not outlive that object. A
    // member whose value is JSON null still gives a non-null pointer, so callers check the type
    // where it matters.
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// The identity both registrations send and sign.
void fill_identity(RegistrationInfo &info, const DeviceIdentity &id)
{
    info.bench_id = id.bench_id;
    info.product_key = id.product_key;
    info.device_id = id.device_id;
    info.device_key = id.device_key;
    info.device_secret = id.device_secret;
    info.mode = id.mode;
}

} // namespace

// Members both registration replies carry: publish rates, the cloud's time and the bench id.
void MorvaneDevice::apply_registration_common(const json &data, uint32_t request_uptime)
{
    // A reply without rates still calls rate_configure, with a JSON null.
    const json *rate = member(data, "rate");
    rate_configure(rate ? *rate : json());
    // A clock that is already synced is left alone. The uptime passed on was read before the
    // request went out, not when the reply arrived.
    if (const json *time = member(data, "time"); time && !core_->clock.time_synced())
        apply_time(request_uptime, json_to_text(*time), "");
    // Zero and negative ids are dropped, so the stored bench id stays as it was.
    if (const json *bench = member(data, "bench"); bench && json_to_int(*bench) > 0)
        set_sys_value("bench", std::to_string(json_to_int(*bench)));
}

// Picks one of three ways: a private server without a registration path, a private server with
// one, or the cloud platform. The lock is released before apply_registration is called, because
// that method takes it itself.
bool MorvaneDevice::register_device()
{
    Core &c = *core_;
    const uint32_t start = uptime_ms();
    RegistrationInfo info;
    CloudSettings settings;
    bool private_server;
    {
        std::lock_guard guard(c.lock);
        private_server = c.broker.active;
        // With no registration path there is nothing to ask, so the device counts as registered at
        // once and no request is sent.
        if (private_server && c.broker.reg.empty()) {
            c.registered = true;
            return true;
        }
    }
    if (private_server)
        return apply_registration();
    const std::string network = network_type();
    {
        std::lock_guard guard(c.lock);
        const DeviceIdentity &id = c.identity;
        // Without a device id and key the platform cannot be asked, so this fails before any
        // network traffic.
        if (id.device_id == 0 || id.device_key.empty())
            return false;
        // All that the request needs is copied under the lock, so the lock is not held while the
        // network call waits.
        info.host = id.cloud_host;
        info.port = id.cloud_port;
        fill_identity(info, id);
        info.product_secret = id.product_secret;
        info.board = id.product_type;
        info.mcu = id.platform;
        info.firmware = id.firmware_version;
        info.sdk = id.sdk_name + " " + id.sdk_version;
        info.network_type = network;
        settings = c.cloud;
    }
    info.time_wanted = !c.clock.time_synced();
    info.ts = now_ms();
    CloudReply reply = request_platform_registration(settings, cloud_waits(), info);
    if (!reply.ok) {
        log("REG", "reg request failed, delay " + std::to_string(reply.delay) + "s");
        return false;
    }

    const json &data = reply.data;
    apply_registration_common(data, start);
    // An array is stored as "0"; other values are stored as their text.
    if (const json *master = member(data, "master"))
        set_sys_value("master", master->is_array() ? std::string("0") : json_to_text(*master));
    if (auto s = storage()) {
        for (const auto &[name, key] : {std::pair{"broker", "broker_info"}, std::pair{"gateway", "gateway_info"},
                                        std::pair{"user", "user_info"}}) {
            // A member that is missing or not an object is skipped, which leaves an earlier stored
            // value in place.
            const json *value = member(data, name);
            if (value && value->is_object())
                s->set_sys(key, json_compact(*value));
        }
    }
    if (const json *pvt = member(data, "pvt"); pvt && pvt->is_string())
        set_sys_value("pvt", pvt->get<std::string>());
    // This must run without the lock. It can reach ota_begin, which may join an earlier check
    // thread, and that thread takes the same lock to finish: holding it here could block both.
    apply_ota_settings(data);
    {
        // The broker's address and the registered flag change in one locked step, so a reader
        // holding the lock does not see the flag without the broker that belongs to it.
        std::lock_guard guard(c.lock);
        c.broker_host = reply.server;
        c.broker_port = reply.port;
        c.broker_client = reply.client;
        c.registered = true;
    }
    log("REG", "reg client:" + reply.client);
    return true;
}

// Merges the private server's reply into the broker settings. A failed request returns before the
// broker settings are touched.
bool MorvaneDevice::apply_registration()
{
    Core &c = *core_;
    const uint32_t start = uptime_ms();
    RegistrationInfo info;
    CloudSettings settings;
    {
        std::lock_guard guard(c.lock);
        info.host = c.broker.host;
        info.port = static_cast<uint16_t>(c.broker.port & 0xFFFF);
        fill_identity(info, c.identity);
        info.reg_path = c.broker.reg;
        settings = c.cloud;
    }
    info.time_wanted = !c.clock.time_synced();
    info.ts = now_ms();
    CloudReply reply = request_private_registration(settings, cloud_waits(), info);
    if (!reply.ok)
        return false;

    const json &data = reply.data;
    apply_registration_common(data, start);

    std::lock_guard guard(c.lock);
    BrokerSettings &b = c.broker;
    // The same member is read twice: as a number for plat and as a text for hub. Without it both
    // keep their values.
    if (const json *plat = member(data, "plat")) {
        b.plat = json_to_int(*plat);
        b.hub = json_to_text(*plat) == "azure";
    }
    if (const json *host = member(data, "host"); host && !json_to_text(*host).empty())
        b.host = json_to_text(*host);
    // A positive port from the reply wins, then the port already set, then 1883. A reply with port
    // 0 keeps an existing 8883, but turns an existing 0 into 1883.
    const json *port = member(data, "port");
    if (port && json_to_int(*port) > 0)
        b.port = json_to_int(*port);
    else if (b.port == 0)
        b.port = 1883;
    if (const json *topic = member(data, "topic"); topic && !json_to_text(*topic).empty())
        b.topic = json_to_text(*topic);
    // The three login values are replaced together: a user object without "client" empties the
    // client instead of keeping the old one.
    if (const json *user = member(data, "user"); user && user->is_object()) {
        auto text = [&](const char *name) {
            const json *m = member(*user, name);
            return m ? json_to_text(*m) : std::string();
        };
        b.client = text("client");
        b.key = text("key");
        b.secret = text("secret");
    }
    // These fallbacks also run when the reply had no user object, so an empty key or secret is
    // filled from the device's own identity. The client has no such fallback.
    if (b.key.empty())
        b.key = c.identity.device_key;
    if (b.secret.empty())
        b.secret = c.identity.device_secret;
    c.registered = true;
    return true;
}

} // namespace mv
