// One timer of a device's table of 20.
#pragma once

#include <cstdint>

#include "core/callbacks.h"

namespace mv {

// Due times are compared by signed 32-bit differences, which hold intervals up to this.
inline constexpr uint32_t kMaxTimerInterval = 2147483647u;

struct DeviceTimer {
    int32_t id = 0;
    uint32_t interval = 0;
    int32_t repeat = 0; // > 0: firings still to come; <= 0: for ever
    VoidCallback callback;
    bool paused = false;
    int64_t due = 0; // uptime of the next firing
};

} // namespace mv
