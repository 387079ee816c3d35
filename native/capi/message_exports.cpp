// Publishing and message ids through the exported interface.
#include "capi/export_frame.h"
#include "morvane_device.h"

using namespace mv;
using namespace mv::capi;

extern "C" {

int32_t mv_message_publish(uint64_t handle, int32_t topic, const char *mid, size_t mid_len, const char *data,
                           size_t data_len, uint32_t device)
{
    const TextIn mid_in{mid, mid_len}, data_in{data, data_len};
    if (any_bad(mid_in, data_in))
        return kBadArgument;
    return with_device(handle, [&](MorvaneDevice &d) {
        // The answer is 1 when publish succeeds and 0 when it does not, so callers must not read 0
        // as success here.
        return d.message.publish(topic, mid_in.str(), data_in.str(), device) ? 1 : 0;
    });
}

int32_t mv_message_new_mid(uint64_t handle, char *buffer, size_t capacity)
{
    // The mid is made before text_out sees the buffer, so a repeated call asks for a new mid and
    // does not return the earlier one.
    return with_device(handle, [&](MorvaneDevice &d) { return text_out(d.message.new_mid(), buffer, capacity); });
}

int32_t mv_device_new_mid(uint64_t handle, char *buffer, size_t capacity)
{
    return mv_message_new_mid(handle, buffer, capacity);
}

} // extern "C"
