// Fixed publish windows per topic kind: a window opens with the first publish after the previous one
// ended and allows a set number of publishes. Millisecond readings may wrap at 2^32.
#pragma once

#include "connection/broker_choice.h"

#include <cstdint>

namespace mv {

inline constexpr std::uint32_t kRateWindowMs = 60'000;

inline std::uint32_t default_rate_limit(std::int32_t topic)
{
    return topic == kSysTopicDebug ? 300 : 60;
}

// window_start 0 means no window yet; a limit of 0 takes the kind's default first.
template <class Count, class Limit>
bool rate_window_allow(std::uint32_t &window_start, Count &count, Limit &limit, std::int32_t topic, std::uint32_t now)
{
    if (limit == 0)
        limit = static_cast<Limit>(default_rate_limit(topic));
    if (window_start == 0 || static_cast<std::uint32_t>(now - window_start) >= kRateWindowMs) {
        window_start = now;
        count = 0;
    }
    if (count >= limit)
        return false;
    ++count;
    return true;
}

} // namespace mv
