// One child device that this device serves as a gateway.
#pragma once

#include <cstdint>
#include <string>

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

} // namespace mv
