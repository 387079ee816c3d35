// The event family: attributes whose changes reach the host after a debounce.
#include "capi/export_frame.h"
#include "core/device_core.h"
#include "morvane_device.h"

using namespace mv;
using namespace mv::capi;

extern "C" {

int32_t mv_event_report(uint64_t handle, const char *name, size_t name_len, const char *data, size_t data_len)
{
    TextIn n{name, name_len}, v{data, data_len};
    if (any_bad(n, v))
        return kBadArgument;
    // Turns the yes or no of report() into 1 or 0, which leaves negative results for errors: -1
    // for a bad text, -3 for an unknown handle, -100 for an exception.
    return with_device(handle, [&](MorvaneDevice &d) { return d.event.report(n.str(), v.str()) ? 1 : 0; });
}

int32_t mv_event_set_attribute(uint64_t handle, const char *name, size_t name_len, const char *value, size_t value_len)
{
    TextIn n{name, name_len}, v{value, value_len};
    if (any_bad(n, v))
        return kBadArgument;
    // Unlike mv_event_report(), the result of set_attribute() is returned as it is, not reduced to
    // 1 or 0.
    return with_device(handle, [&](MorvaneDevice &d) { return d.event.set_attribute(n.str(), v.str()); });
}

int32_t mv_event_on_attribute_change(uint64_t handle, const char *name, size_t name_len, uint32_t debounce_ms,
                                     mv_two_text_fn fn, uintptr_t user)
{
    TextIn n{name, name_len};
    if (n.bad())
        return kBadArgument;
    // The name is copied into a string for the call, so the caller's pointer is needed only until
    // this function returns.
    return with_device(handle, [&](MorvaneDevice &d) {
        return d.event.on_attribute_change(n.str(), debounce_ms, make_callback(fn, user));
    });
}

// Changes the delay by name alone, without passing a callback again.
int32_t mv_event_set_debounce(uint64_t handle, const char *name, size_t name_len, uint32_t debounce_ms)
{
    TextIn n{name, name_len};
    if (n.bad())
        return kBadArgument;
    return with_device(handle, [&](MorvaneDevice &d) { return d.event.set_debounce(n.str(), debounce_ms); });
}

} // extern "C"
