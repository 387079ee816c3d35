// The timer family.
#include "capi/export_frame.h"
#include "core/device_core.h"
#include "morvane_device.h"

using namespace mv;
using namespace mv::capi;

extern "C" {

int32_t mv_timer_add(uint64_t handle, uint32_t interval_ms, int32_t repeat, mv_void_fn fn, uintptr_t user,
                     int32_t *timer_id)
{
    // Once this check has passed, the id is set to 0 first, so every later refusal leaves the
    // caller with 0 and not a stale id.
    if (!timer_id)
        return kBadArgument;
    *timer_id = 0;
    // Due times compare by 32-bit differences: a longer interval would fire at once, again and again.
    if (interval_ms == 0 || interval_ms > kMaxTimerInterval)
        return 17001;
    // Checked after the interval: a call with a zero interval and no function gets 17001, not
    // 17002.
    if (!fn)
        return 17002;
    return with_device(handle, [&](MorvaneDevice &d) {
        int32_t id = d.add_timer(interval_ms, repeat, make_callback(fn, user));
        // add_timer signals refusal with 0, so 0 must stay unused as a timer id.
        if (id == 0)
            return 17003;
        *timer_id = id;
        return 0;
    });
}

int32_t mv_timer_pause(uint64_t handle, int32_t timer_id)
{
    // Pausing and resuming share set_timer_paused and differ only in the flag.
    return with_device(handle, [&](MorvaneDevice &d) { return d.set_timer_paused(timer_id, true); });
}

int32_t mv_timer_resume(uint64_t handle, int32_t timer_id)
{
    return with_device(handle, [&](MorvaneDevice &d) { return d.set_timer_paused(timer_id, false); });
}

int32_t mv_timer_remove(uint64_t handle, int32_t timer_id)
{
    return with_device(handle, [&](MorvaneDevice &d) { return d.remove_timer(timer_id); });
}

} // extern "C"
