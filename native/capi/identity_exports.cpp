// The identity family: product, SDK and activation identity, ids, mode and time zone.
#include "capi/export_frame.h"
#include "core/device_core.h"
#include "core/device_identity.h"
#include "morvane_device.h"

using namespace mv;
using namespace mv::capi;

namespace {

// Common body of the numeric getters. The id leaves through *out and the return value carries only
// a status, so an id of 0 cannot be taken for an error code. Each getter supplies just the small
// function that picks its field from the identity.
template <class Read>
int32_t get_id(uint64_t handle, uint32_t *out, Read read)
{
    // Tested before the handle is looked up, so a null pointer gives kBadArgument whatever the
    // handle is.
    if (!out)
        return kBadArgument;
    // *out is written only inside this function object. If with_device does not get to run it, the
    // caller's variable keeps its former value.
    return with_device(handle, [&](MorvaneDevice &d) {
        *out = read(d.device.identity());
        return kOk;
    });
}

} // namespace

extern "C" {

int32_t mv_device_set_product(uint64_t handle, const char *product_key, size_t product_key_len,
                              const char *product_secret, size_t product_secret_len, const char *product_type,
                              size_t product_type_len, const char *platform, size_t platform_len,
                              const char *firmware_version, size_t firmware_version_len)
{
    // Ten neighbouring parameters form five pointer and length pairs of the same types. A swapped
    // pair would still compile, so keep each length beside its own pointer.
    TextIn key{product_key, product_key_len}, secret{product_secret, product_secret_len},
        type{product_type, product_type_len}, plat{platform, platform_len},
        firmware{firmware_version, firmware_version_len};
    // One bad text refuses the whole call, so set_product is not reached with only part of the
    // product identity.
    if (any_bad(key, secret, type, plat, firmware))
        return kBadArgument;
    return with_device(handle, [&](MorvaneDevice &d) {
        return d.device.set_product(key.str(), secret.str(), type.str(), plat.str(), firmware.str());
    });
}

int32_t mv_device_set_sdk_identity(uint64_t handle, const char *name, size_t name_len, const char *version,
                                   size_t version_len)
{
    TextIn n{name, name_len}, v{version, version_len};
    if (any_bad(n, v))
        return kBadArgument;
    return with_device(handle, [&](MorvaneDevice &d) { return d.device.set_sdk_identity(n.str(), v.str()); });
}

int32_t mv_device_set_active_code(uint64_t handle, const char *code, size_t code_len)
{
    TextIn c{code, code_len};
    if (c.bad())
        return kBadArgument;
    return with_device(handle, [&](MorvaneDevice &d) { return d.device.set_active_code(c.str()); });
}

int32_t mv_device_set_device_identity(uint64_t handle, const char *seed, size_t seed_len, const char *source,
                                      size_t source_len, uint32_t kind)
{
    // Only the two texts are checked here; `kind` goes on to set_device_identity as the caller
    // gave it.
    TextIn s{seed, seed_len}, src{source, source_len};
    if (any_bad(s, src))
        return kBadArgument;
    return with_device(handle,
                       [&](MorvaneDevice &d) { return d.device.set_device_identity(s.str(), src.str(), kind); });
}

int32_t mv_device_set_bench_id(uint64_t handle, uint32_t bench_id)
{
    // Only the low 16 bits are passed on: 0x12345 becomes 0x2345, and 0x10000 becomes 0. The
    // getter applies the same mask, so both directions agree on the range.
    return with_device(handle, [&](MorvaneDevice &d) { return d.device.set_id_value("bench", bench_id & 0xFFFFu); });
}

int32_t mv_device_set_gateway_id(uint64_t handle, uint32_t gateway_id)
{
    // Unlike the bench id, this one keeps all 32 bits.
    return with_device(handle, [&](MorvaneDevice &d) { return d.device.set_id_value("gateway", gateway_id); });
}

int32_t mv_device_set_master_id(uint64_t handle, uint32_t master_id)
{
    return with_device(handle, [&](MorvaneDevice &d) { return d.device.set_id_value("master", master_id); });
}

int32_t mv_device_set_timezone(uint64_t handle, const char *timezone, size_t timezone_len)
{
    TextIn z{timezone, timezone_len};
    if (z.bad())
        return kBadArgument;
    return with_device(handle, [&](MorvaneDevice &d) { return d.device.set_timezone(z.str()); });
}

int32_t mv_device_set_mode(uint64_t handle, const char *mode, size_t mode_len)
{
    TextIn m{mode, mode_len};
    if (m.bad())
        return kBadArgument;
    // The text is not compared with a list of modes here; the result of set_mode goes back to the
    // caller unchanged.
    return with_device(handle, [&](MorvaneDevice &d) { return d.device.set_mode(m.str()); });
}

int32_t mv_device_get_bench_id(uint64_t handle, uint32_t *out)
{
    // The conversion to unsigned comes before the mask, so a field holding -1 would read as 65535.
    return get_id(handle, out, [](const DeviceIdentity &id) { return uint32_t(id.bench_id) & 0xFFFFu; });
}

int32_t mv_device_get_device_id(uint64_t handle, uint32_t *out)
{
    return get_id(handle, out, [](const DeviceIdentity &id) { return id.device_id; });
}

int32_t mv_device_get_gateway_id(uint64_t handle, uint32_t *out)
{
    return get_id(handle, out, [](const DeviceIdentity &id) { return id.gateway_id; });
}

int32_t mv_device_get_master_id(uint64_t handle, uint32_t *out)
{
    return get_id(handle, out, [](const DeviceIdentity &id) { return id.master_id; });
}

int32_t mv_device_get_mode(uint64_t handle, char *buffer, size_t capacity)
{
    // The mode is text, so it cannot use get_id. The result of text_out becomes the return value.
    return with_device(handle, [&](MorvaneDevice &d) { return text_out(d.device.identity().mode, buffer, capacity); });
}

} // extern "C"
