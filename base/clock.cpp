/*
 * Keeps one process-wide pointer to the installed clock; while it is null, current() answers with
 * the system clock.
 */
#include "base/clock.h"

#include <chrono>

namespace {
SystemClock systemClock;
Clock *installed = nullptr;
} // namespace

qint64 SystemClock::nowMs() const
{
    using namespace std::chrono;
    // Microseconds divided by 1000, rounded down, as the logs and expiries expect.
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // Integer division truncates toward zero, so negatives are rounded down by hand: -1 us gives
    // -(1000 / 1000) = -1 ms.
    return us >= 0 ? us / 1000 : -((-us + 999) / 1000);
}

Clock &Clock::current()
{
    return installed ? *installed : static_cast<Clock &>(systemClock);
}

void Clock::install(Clock *clock)
{
    installed = clock;
}

// Nested scopes each remember the pointer they replaced, so they must end in reverse order.
ScopedClock::ScopedClock(Clock &clock) : _previous(installed)
{
    installed = &clock;
}

ScopedClock::~ScopedClock()
{
    installed = _previous;
}
