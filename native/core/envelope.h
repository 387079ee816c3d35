// The compact envelope that wraps every message the device publishes or receives locally:
// {"device":C,"mid":M,"data":D,"ts":T} with "device" and "data" only when present.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

std::string build_envelope(std::string_view mid, std::string_view data, std::uint32_t device, std::int64_t ts);

} // namespace mv
