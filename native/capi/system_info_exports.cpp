// The system and network reports, built anew on every call.
#include "capi/export_frame.h"
#include "core/device_core.h"
#include "morvane_device.h"

using namespace mv;
using namespace mv::capi;

extern "C" {

int32_t mv_device_get_system_info(uint64_t handle, char *buffer, size_t capacity)
{
    return with_device(handle, [&](MorvaneDevice &d) { return text_out(d.system_info_json(), buffer, capacity); });
}

int32_t mv_network_info(uint64_t handle, char *buffer, size_t capacity)
{
    return with_device(handle, [&](MorvaneDevice &d) { return text_out(d.network_info_json(), buffer, capacity); });
}

} // extern "C"
