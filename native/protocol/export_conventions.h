// What every stateless export shares: reading text arguments and the text-out step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mv {

// Null out or cap 0: the length. Length not below cap: -2, nothing written. Else text + NUL, the length.
// A text too long for the 32-bit result is refused with -1.
std::int32_t copy_to_buffer(std::string_view text, char *out, std::size_t cap);

// A text argument; null reads as the empty text.
inline std::string_view arg_text(const char *s)
{
    return s ? std::string_view(s) : std::string_view();
}

// Copies out what build() makes; anything it throws answers -1.
template <class Build>
std::int32_t produce_text(char *out, std::size_t cap, Build &&build)
{
    try {
        return copy_to_buffer(build(), out, cap);
    } catch (...) {
        return -1;
    }
}

} // namespace mv
