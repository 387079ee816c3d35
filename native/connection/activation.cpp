// Activation: the activation code and product identity traded once for the device's own identity.
#include <chrono>

#include "connection/cloud_request.h"
#include "core/device.h"
#include "core/device_core.h"
#include "core/device_storage.h"
#include "core/text_json.h"

namespace mv {

namespace {

std::string member_text(const json &object, const char *name)
{
    auto it = object.find(name);
    return it == object.end() ? std::string() : json_to_text(*it);
}

} // namespace

bool MorvaneDevice::activate()
{
    Core &c = *core_;
    std::string code, product_key, product_secret, mac;
    CloudSettings settings;
    {
        std::lock_guard guard(c.lock);
        if (c.identity.provisioned())
            return true;
        code = c.identity.active_code;
        product_key = c.identity.product_key;
        product_secret = c.identity.product_secret;
        mac = c.identity.mac;
        settings = c.cloud;
    }
    const json data = request_activation(settings, cloud_waits(), code, product_key, product_secret, mac, uptime_ms());
    if (!data.is_object())
        return false;

    // A reply without a whole identity would leave the device unable to register; nothing of it is kept,
    // so the next attempt activates again from the same state.
    const std::string id = member_text(data, "id"), key = member_text(data, "key"),
                      secret = member_text(data, "secret");
    if (read_unsigned_decimal(id) == 0 || key.empty() || secret.empty())
        return false;

    auto brand = data.find("brand");
    if (brand != data.end() && brand->is_object()) {
        if (auto s = storage()) {
            s->set_sys("brand_name", member_text(*brand, "name"));
            s->set_sys("brand_pre", member_text(*brand, "pre"));
            s->set_sys("brand_debug", member_text(*brand, "debug"));
            s->set_sys("brand_psk", member_text(*brand, "psk"));
        }
    }
    set_sys_value("device", id);
    set_sys_value("key", key);
    set_sys_value("secret", secret);
    std::lock_guard guard(c.lock);
    return c.identity.provisioned();
}

} // namespace mv
