// Life cycle, callbacks and threads of the device object.
#include "capi/export_frame.h"
#include "core/device_core.h"
#include "morvane_device.h"

using namespace mv;
using namespace mv::capi;

extern "C" {

uint64_t mv_device_new(void)
{
    // Declared outside the try so that the handler can still reach the device. It is registered by
    // copy for the same reason: moving it would leave nothing here to close when registration
    // fails.
    std::shared_ptr<MorvaneDevice> device;
    try {
        device = MorvaneDevice::create();
        return DeviceRegistry::instance().register_device(device);
    } catch (...) {
        // A device that could not be registered must not keep its threads running.
        try {
            if (device)
                device->close();
        } catch (...) {
        }
        // 0 tells the caller that there is no device; the exception itself does not leave the
        // library.
        return 0;
    }
}

void mv_device_close(uint64_t handle)
{
    try {
        // Taken out of the table before closing, so new calls with this handle get -3 while the
        // threads stop. A call already running holds its own shared pointer, which keeps the
        // object alive until it returns.
        std::shared_ptr<MorvaneDevice> device = DeviceRegistry::instance().remove(handle);
        if (device)
            device->close();
    } catch (...) {
    }
}

int32_t mv_device_setup(uint64_t handle)
{
    return with_device(handle, [](MorvaneDevice &d) { return d.setup(); });
}

int32_t mv_device_on_debug(uint64_t handle, mv_two_text_fn fn, uintptr_t user)
{
    return with_device(handle, [&](MorvaneDevice &d) { return d.device.on_debug(make_callback(fn, user)); });
}

int32_t mv_device_on_system_progress(uint64_t handle, mv_progress_fn fn, uintptr_t user)
{
    return with_device(handle, [&](MorvaneDevice &d) { return d.device.on_system_progress(make_callback(fn, user)); });
}

int32_t mv_device_on_system_state(uint64_t handle, mv_state_pair_fn fn, uintptr_t user)
{
    return with_device(handle, [&](MorvaneDevice &d) { return d.device.on_system_state(make_callback(fn, user)); });
}

int32_t mv_device_debug_remaining(uint64_t handle)
{
    return with_device(handle, [](MorvaneDevice &d) { return d.device.debug_remaining(); });
}

} // extern "C"
