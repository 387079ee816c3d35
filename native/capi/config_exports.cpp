// The configuration family: items the application declares, saves, reads and resets.
#include "capi/export_frame.h"
#include "core/device_core.h"
#include "morvane_device.h"

using namespace mv;
using namespace mv::capi;

extern "C" {

// Any non-zero hidden counts as true. A null alias with length 0 is passed on as an empty text.
int32_t mv_config_add(uint64_t handle, const char *key, size_t key_len, int32_t hidden, const char *alias,
                      size_t alias_len)
{
    TextIn k{key, key_len}, a{alias, alias_len};
    if (any_bad(k, a))
        return kBadArgument;
    return with_device(handle, [&](MorvaneDevice &d) { return d.config.add(k.str(), hidden != 0, a.str()); });
}

// Texts are taken by length, so they need no closing zero and a value may contain zero bytes.
int32_t mv_config_save(uint64_t handle, const char *key, size_t key_len, const char *value, size_t value_len)
{
    TextIn k{key, key_len}, v{value, value_len};
    if (any_bad(k, v))
        return kBadArgument;
    return with_device(handle, [&](MorvaneDevice &d) { return d.config.save(k.str(), v.str()); });
}

int32_t mv_config_read(uint64_t handle, const char *key, size_t key_len, const char *fallback, size_t fallback_len,
                       char *buffer, size_t capacity)
{
    // The fallback is checked along with the key, so a bad one is refused before the configuration
    // is read.
    TextIn k{key, key_len}, f{fallback, fallback_len};
    if (any_bad(k, f))
        return kBadArgument;
    // Whatever read() yields, stored or fallback, goes through text_out(), so the size query and
    // the -2 answer work the same for both.
    return with_device(handle,
                       [&](MorvaneDevice &d) { return text_out(d.config.read(k.str(), f.str()), buffer, capacity); });
}

int32_t mv_config_reset(uint64_t handle, const char *key, size_t key_len)
{
    TextIn k{key, key_len};
    // Only a null pointer with a non-zero length is refused here; an empty key goes on to reset().
    if (k.bad())
        return kBadArgument;
    return with_device(handle, [&](MorvaneDevice &d) { return d.config.reset(k.str()); });
}

int32_t mv_config_clear(uint64_t handle)
{
    return with_device(handle, [](MorvaneDevice &d) { return d.config.clear(); });
}

int32_t mv_config_on_change(uint64_t handle, mv_two_text_fn fn, uintptr_t user)
{
    return with_device(handle, [&](MorvaneDevice &d) { return d.config.on_change(make_callback(fn, user)); });
}

} // extern "C"
