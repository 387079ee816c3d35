/*
 * Offers MD5 slices and percent encoding twice: as C exports that fill a caller's buffer, and as
 * C++ functions that return strings. The string forms call the exports, so both share the same
 * argument checks and results. An export's negative code becomes an empty string on the C++ side.
 */
#include "protocol/digest.h"

#include <string>

#include "core/md5.h"
#include "core/query.h"
#include "morvane_device.h"
#include "protocol/export_conventions.h"

namespace {

// Text forms go through the exports themselves: size query, then a buffer of L + 1 bytes.
template <typename Export>
std::string through_export(Export &&call)
{
    // A null buffer makes the export return only the length, or a negative code when it refuses
    // the arguments.
    const std::int32_t length = call(nullptr, 0);
    if (length < 0)
        return {};
    // The extra byte is for the terminating NUL, which the resize below drops again.
    std::string out(std::size_t(length) + 1, '\0');
    if (call(out.data(), out.size()) != length)
        return {};
    out.resize(std::size_t(length));
    return out;
}

// Null data is accepted only with length 0.
bool bad_bytes(const void *data, uint64_t len)
{
    return data == nullptr && len > 0;
}

std::string_view as_view(const void *data, uint64_t len)
{
    return len == 0 ? std::string_view() : std::string_view(static_cast<const char *>(data), std::size_t(len));
}

} // namespace

extern "C" {

// n is checked here, before md5_hex_middle, because an MD5 text has 32 hex characters.
MV_EXPORT int32_t mv_md5(const void *data, uint64_t len, int32_t n, char *out, size_t cap)
{
    if (bad_bytes(data, len) || n < 1 || n > 32)
        return -1;
    try {
        return mv::copy_to_buffer(mv::md5_hex_middle(as_view(data, len), n), out, cap);
    } catch (...) {
        return -1;
    }
}

MV_EXPORT int32_t mv_url_encode(const void *data, uint64_t len, char *out, size_t cap)
{
    if (bad_bytes(data, len))
        return -1;
    try {
        return mv::copy_to_buffer(mv::percent_encode(as_view(data, len)), out, cap);
    } catch (...) {
        return -1;
    }
}
}

namespace mv {

std::string md5_slice_text(std::string_view text, std::int32_t n)
{
    return through_export([&](char *out, std::size_t cap) { return mv_md5(text.data(), text.size(), n, out, cap); });
}

std::string url_encode_text(std::string_view text)
{
    return through_export(
        [&](char *out, std::size_t cap) { return mv_url_encode(text.data(), text.size(), out, cap); });
}

} // namespace mv
