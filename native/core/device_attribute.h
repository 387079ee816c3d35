// One named attribute of a device's table of 20: the host sets values as often as it likes, the
// change is reported once the value has held still for the debounce time.
#pragma once

#include <cstdint>
#include <string>

#include "core/callbacks.h"

namespace mv {

inline constexpr uint32_t kMinAttributeDebounceMs = 100;

struct DeviceAttribute {
    std::string name;
    TwoTextCallback callback; // (new value, previous reported value)
    bool in_use = false;
    uint32_t debounce = kMinAttributeDebounceMs;
    std::string value;
    std::string reported;
    std::string candidate;
    bool has_candidate = false;
    uint32_t candidate_since = 0; // uptime when the candidate was taken up
};

// {"name":N,"data":D}: the name as a JSON string, the data embedded as JSON when it is JSON.
std::string build_event_text(const std::string &name, const std::string &data);

} // namespace mv
