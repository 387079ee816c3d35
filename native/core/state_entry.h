// One named state entry polled once per period.
#pragma once

#include <cstdint>
#include <string>

#include "core/callbacks.h"

namespace mv {

struct StateFetchEntry {
    std::string name;
    uint64_t period = 0; // seconds, never 0
    TextCallback callback;
    uint32_t last_poll = 0; // uptime of the registration or the last poll
    bool used = false;
};

} // namespace mv
