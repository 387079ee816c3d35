// Text forms of the digest and URL-encoding exports, for the other stateless functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

// The n-character middle slice of the MD5 text; empty when n is outside 1..32.
std::string md5_slice_text(std::string_view text, std::int32_t n);
std::string url_encode_text(std::string_view text);

} // namespace mv
