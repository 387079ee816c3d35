// The clock family: uptime, wall clock and their text forms.
#include "capi/export_frame.h"
#include "core/device_core.h"
#include "morvane_device.h"

using namespace mv;
using namespace mv::capi;

extern "C" {

// with_device() returns only 32 bits, so the four 64-bit readings look the device up themselves
// and answer -1, not -3, for an unknown handle. The shared pointer keeps the device alive during
// the call.
int64_t mv_device_millis(uint64_t handle)
{
    auto device = DeviceRegistry::instance().lookup(handle);
    return device ? static_cast<int64_t>(device->uptime_ms()) : -1;
}

int64_t mv_device_mill_elapsed(uint64_t handle, uint32_t since)
{
    auto device = DeviceRegistry::instance().lookup(handle);
    return device ? static_cast<int64_t>(device->elapsed_ms(since)) : -1;
}

int64_t mv_device_timestamp(uint64_t handle)
{
    auto device = DeviceRegistry::instance().lookup(handle);
    // Whole seconds with the fraction dropped: 1999 ms gives 1.
    return device ? device->core().clock.now_ms() / 1000 : -1;
}

int64_t mv_device_timestamp_ms(uint64_t handle)
{
    auto device = DeviceRegistry::instance().lookup(handle);
    return device ? device->core().clock.now_ms() : -1;
}

int32_t mv_device_time_string(uint64_t handle, const char *format, size_t format_len, char *buffer, size_t capacity)
{
    TextIn fmt{format, format_len};
    if (fmt.bad())
        return kBadArgument;
    // The text is built first and then copied out, so a buffer that is too small gives -2.
    return with_device(
        handle, [&](MorvaneDevice &d) { return text_out(d.core().clock.time_string(fmt.str()), buffer, capacity); });
}

int32_t mv_device_get_timezone(uint64_t handle, char *buffer, size_t capacity)
{
    return with_device(handle, [&](MorvaneDevice &d) {
        std::string zone;
        {
            // The zone is copied under the device's lock, and the lock is released before the
            // caller's buffer is written.
            std::lock_guard guard(d.core().lock);
            zone = d.core().identity.timezone;
        }
        return text_out(zone, buffer, capacity);
    });
}

} // extern "C"
