// Exports whose operations the library does not carry yet. They check their arguments and the handle
// like every export and then answer the internal-failure code: none of them reports success.
#include "capi/export_frame.h"
#include "morvane_device.h"

using namespace mv;
using namespace mv::capi;

namespace {

// Takes any number of texts, including none. Exports pass only their text inputs; their numbers,
// callbacks and output buffers are left unnamed and have no effect on the answer.
template <class... Texts>
int32_t unavailable(uint64_t handle, const Texts &...texts)
{
    // Texts come before the handle, so a bad text gives kBadArgument even when the handle is wrong
    // too.
    if (any_bad(texts...))
        return kBadArgument;
    // The device is not used, but going through with_device lets a bad handle be answered as in
    // the other exports.
    return with_device(handle, [](MorvaneDevice &) { return kInternalFailure; });
}

} // namespace

extern "C" {

int32_t mv_gateway_install(uint64_t handle)
{
    return unavailable(handle);
}
int32_t mv_gateway_installed(uint64_t handle)
{
    // The result is a failure code, so it must not be read as yes or no.
    return unavailable(handle);
}
int32_t mv_gateway_add_child(uint64_t handle, uint32_t, const char *key, size_t key_len, int64_t)
{
    // The temporary TextIn lives until the whole return expression is done, so passing it by
    // reference is valid.
    return unavailable(handle, TextIn{key, key_len});
}
int32_t mv_gateway_remove_child(uint64_t handle, uint32_t)
{
    return unavailable(handle);
}
int32_t mv_gateway_clear_children(uint64_t handle)
{
    return unavailable(handle);
}
int32_t mv_gateway_count_children(uint64_t handle)
{
    // Returns a code, never a number of children.
    return unavailable(handle);
}
int32_t mv_gateway_child_list(uint64_t handle, const char *filter, size_t filter_len, char *, size_t)
{
    // The output buffer is not written, so its contents stay as the caller left them.
    return unavailable(handle, TextIn{filter, filter_len});
}
int32_t mv_gateway_find_child(uint64_t handle, uint32_t, char *, size_t)
{
    return unavailable(handle);
}
int32_t mv_gateway_find_child_by_key(uint64_t handle, const char *key, size_t key_len, char *, size_t)
{
    return unavailable(handle, TextIn{key, key_len});
}
int32_t mv_gateway_is_online(uint64_t handle, uint32_t)
{
    return unavailable(handle);
}
int32_t mv_gateway_on_child_config(uint64_t handle, mv_child_config_fn, uintptr_t)
{
    // The callback is not stored and will not be called.
    return unavailable(handle);
}
int32_t mv_gateway_on_child_order(uint64_t handle, mv_two_number_two_text_fn, uintptr_t)
{
    return unavailable(handle);
}
int32_t mv_gateway_set_offline_timeout(uint64_t handle, uint32_t)
{
    return unavailable(handle);
}
int32_t mv_gateway_update_active(uint64_t handle, uint32_t)
{
    return unavailable(handle);
}
int32_t mv_gateway_update_ext(uint64_t handle, uint32_t, const char *ext_str1, size_t ext_str1_len,
                              const char *ext_str2, size_t ext_str2_len, uint32_t, uint32_t)
{
    // Either text being bad is enough to refuse the call.
    return unavailable(handle, TextIn{ext_str1, ext_str1_len}, TextIn{ext_str2, ext_str2_len});
}

} // extern "C"
