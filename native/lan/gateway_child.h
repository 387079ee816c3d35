// One child device that this device serves as a gateway.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

struct GatewayChild {
    uint32_t id = 0;
    std::string key;
    int64_t active = 0; // uptime when the child was last seen
    bool online = false;
    std::string ext_str1;
    std::string ext_str2;
    uint32_t ext_val1 = 0;
    uint32_t ext_val2 = 0;
};

// A number of a stored record: the text's leading decimal digits, 0 when it does not begin with one; values
// beyond 32 bits give the largest.
uint32_t leading_child_number(std::string_view text);
// A child id from a gateway order: decimal digits only, within 32 bits; anything else is 0.
uint32_t whole_child_id(std::string_view text);

} // namespace mv
