// The application adapters: each registers the library's forwarding function with the application's
// function as its user word, through the plain setter of its family.
#include "capi/export_frame.h"
#include "core/callbacks.h"
#include "morvane_device.h"

using namespace mv;

namespace {

// Carries the application's function pointer through the setter's integer user word. The
// forwarding function paired with it must take the same function type, since the word no longer
// records which type it was.
template <class Fn>
uintptr_t word(Fn fn)
{
    return reinterpret_cast<uintptr_t>(fn);
}

} // namespace

extern "C" {

// A null fn is passed on as a null forwarder, so the setter sees that there is no callback.
// Registering the forwarder anyway would leave it with a null function to call. The other adapters
// here follow the same rule.
int32_t mv_tessary_on_api(uint64_t handle, mv_two_number_two_text_fn fn)
{
    return mv_api_on_response(handle, fn ? tessary_call_two_number_two_text : nullptr, word(fn));
}

// The name is not checked here: the setter refuses a null name with a non-zero length, and its
// result is returned unchanged.
int32_t mv_tessary_on_attribute(uint64_t handle, const char *name, size_t name_len, uint32_t debounce_ms,
                                mv_two_text_fn fn)
{
    return mv_event_on_attribute_change(handle, name, name_len, debounce_ms, fn ? tessary_call_two_text : nullptr,
                                        word(fn));
}

int32_t mv_tessary_on_child_config(uint64_t handle, mv_child_config_fn fn)
{
    return mv_gateway_on_child_config(handle, fn ? tessary_call_child_config : nullptr, word(fn));
}

// Shares its forwarder with mv_tessary_on_api because both take the same function type; only the
// setter tells the two registrations apart.
int32_t mv_tessary_on_child_order(uint64_t handle, mv_two_number_two_text_fn fn)
{
    return mv_gateway_on_child_order(handle, fn ? tessary_call_two_number_two_text : nullptr, word(fn));
}

int32_t mv_tessary_on_config(uint64_t handle, mv_two_text_fn fn)
{
    return mv_config_on_change(handle, fn ? tessary_call_two_text : nullptr, word(fn));
}

int32_t mv_tessary_on_debug(uint64_t handle, mv_two_text_fn fn)
{
    return mv_device_on_debug(handle, fn ? tessary_call_two_text : nullptr, word(fn));
}

int32_t mv_tessary_on_order(uint64_t handle, mv_two_text_fn fn)
{
    return mv_order_on_order(handle, fn ? tessary_call_two_text : nullptr, word(fn));
}

int32_t mv_tessary_on_ota(uint64_t handle, mv_text_fn fn)
{
    return mv_device_on_ota(handle, fn ? tessary_call_text : nullptr, word(fn));
}

int32_t mv_tessary_on_progress(uint64_t handle, mv_progress_fn fn)
{
    return mv_device_on_system_progress(handle, fn ? tessary_call_progress : nullptr, word(fn));
}

// The name, its length and the period go to the setter as they came; only the function is adapted.
int32_t mv_tessary_on_state(uint64_t handle, const char *name, size_t name_len, int32_t period_s, mv_text_fn fn)
{
    return mv_state_on_state(handle, name, name_len, period_s, fn ? tessary_call_text : nullptr, word(fn));
}

int32_t mv_tessary_on_system_state(uint64_t handle, mv_state_pair_fn fn)
{
    return mv_device_on_system_state(handle, fn ? tessary_call_state_pair : nullptr, word(fn));
}

} // extern "C"
