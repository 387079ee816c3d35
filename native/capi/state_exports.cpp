// The state family: the application's state provider and the named state entries.
#include "capi/export_frame.h"
#include "core/device_core.h"
#include "core/state_fetch.h"
#include "morvane_device.h"

using namespace mv;
using namespace mv::capi;

extern "C" {

int32_t mv_state_on_fetch(uint64_t handle, mv_state_text_fn fn, uintptr_t user)
{
    return with_device(handle, [&](MorvaneDevice &d) { return d.set_state_provider(make_sync_provider(fn, user)); });
}

int32_t mv_state_on_fetch_async(uint64_t handle, mv_fetch_fn fn, uintptr_t user)
{
    // Ends in the same setter as the synchronous form. The difference is that this provider is
    // also given the device's fetch_waiters, which ties it to this one device, so it has to be
    // built after the handle is resolved.
    return with_device(handle, [&](MorvaneDevice &d) {
        return d.set_state_provider(make_async_provider(d.core().fetch_waiters, fn, user));
    });
}

int32_t mv_state_on_state(uint64_t handle, const char *name, size_t name_len, int32_t period_s, mv_text_fn fn,
                          uintptr_t user)
{
    TextIn entry{name, name_len};
    if (entry.bad())
        return kBadArgument;
    return with_device(handle, [&](MorvaneDevice &d) {
        // The cast wraps negative numbers: a period of -1 reaches add_state as 4294967295.
        return d.add_state(entry.str(), static_cast<uint32_t>(period_s), make_callback(fn, user));
    });
}

int32_t mv_state_report(uint64_t handle, const char *name, size_t name_len, const char *data, size_t data_len)
{
    TextIn n{name, name_len}, v{data, data_len};
    if (any_bad(n, v))
        return kBadArgument;
    // Gives 1 when report_state accepts the entry and 0 when it does not, so 0 is not the success
    // code here.
    return with_device(handle, [&](MorvaneDevice &d) { return d.report_state(n.str(), v.str()) ? 1 : 0; });
}

} // extern "C"
