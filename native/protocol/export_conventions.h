// What every stateless export shares: the text-out step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mv {

// Null out or cap 0: the length. Length not below cap: -2, nothing written. Else text + NUL, the length.
// A text too long for the 32-bit result is refused with -1.
std::int32_t copy_to_buffer(std::string_view text, char* out, std::size_t cap);

}  // namespace mv
