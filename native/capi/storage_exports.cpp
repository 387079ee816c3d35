// The storage family: folder, credentials, private-network settings and imported values.
#include "capi/export_frame.h"
#include "core/device_core.h"
#include "core/text_json.h"
#include "morvane_device.h"

using namespace mv;
using namespace mv::capi;

extern "C" {

int32_t mv_device_set_storage_dir(uint64_t handle, const char *dir, size_t dir_len)
{
    TextIn folder{dir, dir_len};
    if (folder.bad())
        return kBadArgument;
    return with_device(handle, [&](MorvaneDevice &d) { return d.set_storage_dir(folder.str()); });
}

int32_t mv_device_set_credentials(uint64_t handle, uint32_t device_id, const char *key, size_t key_len,
                                  const char *secret, size_t secret_len)
{
    // Every argument is required, and a missing one has its own code instead of kBadArgument. Past
    // this line both pointers are non-null and both lengths are above zero, which is why no
    // any_bad call follows.
    if (device_id == 0 || !key || !secret || key_len == 0 || secret_len == 0)
        return MorvaneDevice::kRequiredArgument;
    TextIn k{key, key_len}, s{secret, secret_len};
    return with_device(handle, [&](MorvaneDevice &d) { return d.device.set_credentials(device_id, k.str(), s.str()); });
}

int32_t mv_device_set_private_config(uint64_t handle, const char *role, size_t role_len, const char *settings,
                                     size_t settings_len, const char *user, size_t user_len)
{
    TextIn r{role, role_len}, s{settings, settings_len}, u{user, user_len};
    if (any_bad(r, s, u))
        return kBadArgument;
    // Role and texts are checked before the handle is looked up.
    const std::string role_text = r.str();
    // parse_private_config fills these two objects, and the same objects are handed to
    // set_private_config below. The texts are thus parsed once, and what was checked is exactly
    // what is applied.
    json settings_object, user_object;
    if (!MorvaneDevice::Device::parse_private_config(role_text, s.str(), u.str(), settings_object, user_object)) {
        return kBadArgument;
    }
    // Reached only with a role and settings that parsed, so a refused configuration does not touch
    // the device.
    return with_device(
        handle, [&](MorvaneDevice &d) { return d.device.set_private_config(role_text, settings_object, user_object); });
}

int32_t mv_device_import_storage(uint64_t handle, const char *system_json, size_t system_len, const char *device_json,
                                 size_t device_len)
{
    TextIn sys{system_json, system_len}, dev{device_json, device_len};
    if (any_bad(sys, dev))
        return kBadArgument;
    const json system_values = parse_json_object(sys.str());
    const json device_values = parse_json_object(dev.str());
    // Both values must be objects before the import starts. A bad device text therefore cannot
    // leave the system values imported on their own.
    if (!system_values.is_object() || !device_values.is_object())
        return kBadArgument;
    // The two objects are passed in the order system, then device; they have the same type, so the
    // compiler would not notice a swap.
    return with_device(handle, [&](MorvaneDevice &d) { return d.device.import_storage(system_values, device_values); });
}

} // extern "C"
