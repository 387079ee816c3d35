// Update checks and the update and restart listeners through the exported interface.
#include <nlohmann/json.hpp>

#include "capi/export_frame.h"
#include "morvane_device.h"

using namespace mv;
using namespace mv::capi;

extern "C" {

int32_t mv_ota_begin(uint64_t handle, const char *name, size_t name_len)
{
    const TextIn name_in{name, name_len};
    if (name_in.bad())
        return kBadArgument;
    return with_device(handle, [&](MorvaneDevice &d) { return d.ota_begin(name_in.str(), ""); });
}

int32_t mv_ota_failure(uint64_t handle)
{
    return with_device(handle, [](MorvaneDevice &d) {
        d.ota.failure();
        return kOk;
    });
}

int32_t mv_ota_status(uint64_t handle, char *buffer, size_t capacity)
{
    return with_device(handle, [&](MorvaneDevice &d) {
        const MorvaneDevice::Ota::Status status = d.ota.status();
        // Built member by member: the order is error, stage, target. A target that is not UTF-8 throws (-100).
        const std::string text = "{\"error\":" + nlohmann::json(status.error).dump()
                                 + ",\"stage\":" + nlohmann::json(status.stage).dump()
                                 + ",\"target\":" + nlohmann::json(status.target).dump() + "}";
        return text_out(text, buffer, capacity);
    });
}

int32_t mv_device_on_ota(uint64_t handle, mv_text_fn fn, uintptr_t user)
{
    return with_device(handle, [&](MorvaneDevice &d) { return d.ota.on_ota(make_callback(fn, user)); });
}

// The same listener; the application's function returns nothing.
int32_t mv_device_on_ota_async(uint64_t handle, mv_text_fn fn, uintptr_t user)
{
    return mv_device_on_ota(handle, fn, user);
}

int32_t mv_device_on_restart(uint64_t handle, mv_void_fn fn, uintptr_t user)
{
    return with_device(handle, [&](MorvaneDevice &d) { return d.ota.on_restart(make_callback(fn, user)); });
}

int32_t mv_device_set_ota_self_update(uint64_t handle, int32_t flag)
{
    return with_device(handle, [&](MorvaneDevice &d) { return d.ota.set_self_update(flag != 0); });
}

} // extern "C"
