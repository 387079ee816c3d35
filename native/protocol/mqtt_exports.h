// The rate table that hosts of the stateless MQTT exports own (opaque in the C header).
#pragma once

#include <cstdint>

namespace mv {

struct MqttRateSlot {
    std::uint32_t window_start;
    std::int32_t count;
    std::int32_t limit;
};

} // namespace mv

// Slot 0 is never used; 1..8 are the topic kinds.
struct MqttRateLimiter {
    mv::MqttRateSlot slots[9];
};
static_assert(sizeof(MqttRateLimiter) == 108);
