// Query strings for the cloud's HTTP requests, percent-encoded the RFC 3986 way (%20, never "+").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mv {

// Every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX with upper-case hex digits.
std::string percent_encode(std::string_view text);

// Appends name=value pairs to base, adding "?" or "&" only where needed.
std::string build_query(std::string_view base, const std::vector<std::pair<std::string, std::string>> &pairs);

} // namespace mv
