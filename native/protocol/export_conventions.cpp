/*
 * Implements the length query and bounded copy that the text exports share, and reports the ABI
 * version.
 */
#include "protocol/export_conventions.h"

#include <cstring>
#include <limits>

#include "morvane_device.h"

namespace mv {

std::int32_t copy_to_buffer(std::string_view text, char *out, std::size_t cap)
{
    if (text.size() > std::size_t(std::numeric_limits<std::int32_t>::max()))
        return -1;
    const auto length = static_cast<std::int32_t>(text.size());
    if (out == nullptr || cap == 0)
        return length;
    // Equal is refused too, since the NUL needs a byte: 5 characters need a cap of 6.
    if (text.size() >= cap)
        return -2;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return length;
}

} // namespace mv

extern "C" {

MV_EXPORT int32_t mv_native_abi_version(void)
{
    return 2;
}

MV_EXPORT int32_t morvane_device_plugin_anchor(void)
{
    return mv_native_abi_version();
}
}
