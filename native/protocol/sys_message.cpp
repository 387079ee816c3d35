#include "morvane_device.h"
#include "protocol/export_conventions.h"

#include <string>

extern "C" {

// Assembled from pieces without any check: the caller vouches for the data being JSON and the mid
// needing no escapes.
MV_EXPORT int32_t mv_sys_message(const char *mid, const char *data, uint32_t device, int64_t ts, char *out, size_t cap)
{
    if (mid == nullptr)
        return -1;
    try {
        std::string m = "{";
        if (device != 0)
            m.append("\"device\":").append(std::to_string(device)).append(",");
        m.append("\"mid\":\"").append(mid).append("\"");
        if (data != nullptr && data[0] != '\0')
            m.append(",\"data\":").append(data);
        m.append(",\"ts\":").append(std::to_string(ts)).append("}");
        return mv::copy_to_buffer(m, out, cap);
    } catch (...) {
        return -1;
    }
}
}
