// A clock for the native library's tests: time moves only when the test says so.
// Header only, for tests that link the native library.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/clock.h"

struct ManualClock final : mv::ClockSource {
    std::atomic<std::int64_t> steady;
    std::atomic<std::int64_t> system;

    explicit ManualClock(std::int64_t steady_start = 1'000'000, std::int64_t system_start = 1'600'000'000'000)
        : steady(steady_start), system(system_start)
    {}

    std::int64_t steady_ms() const override { return steady; }
    std::int64_t system_ms() const override { return system; }
    void advance(std::int64_t ms)
    {
        steady += ms;
        system += ms;
    }
};
