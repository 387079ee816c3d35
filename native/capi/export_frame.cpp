#include "capi/export_frame.h"

#include "protocol/export_conventions.h"

namespace mv {

namespace capi {

int32_t text_out(const std::string &text, char *buffer, size_t capacity)
{
    // The same copy as the stateless exports; only a text too long for the result differs here.
    const int32_t result = copy_to_buffer(text, buffer, capacity);
    return result == -1 ? kInternalFailure : result;
}

} // namespace capi

} // namespace mv
