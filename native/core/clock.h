// The device's two clocks: a 32-bit wrapping uptime for every time-out and rate window, and a
// wall clock that follows the cloud's time once a time answer was accepted.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace mv {

// Where a device reads time from; tests hand in their own so no test has to wait.
class ClockSource {
public:
    virtual ~ClockSource() = default;
    // Milliseconds of a monotonic clock from an arbitrary origin.
    virtual std::int64_t steady_ms() const = 0;
    // Wall-clock milliseconds since 1970-01-01 UTC.
    virtual std::int64_t system_ms() const = 0;
};

std::int64_t steady_ms();
std::int64_t system_ms();
std::shared_ptr<const ClockSource> system_clock_source();

// "%Y %m %d %H %M %S" replaced from the calendar time; "%" before any other character is dropped,
// a trailing "%" is kept.
std::string format_time(std::string_view format, const std::tm &when);

// Clock state of one device. Its lock is a leaf: nothing else is locked or called while it is held.
// Elapsed time is kept in 64 bits so that the synchronised wall clock keeps moving forward across
// the 49.7-day wrap of the 32-bit uptime.
class DeviceClock {
public:
    static constexpr std::uint32_t kMaxHalfRoundTripMs = 2500;
    static constexpr std::uint32_t kResyncAfterMs = 86'400'000;
    static constexpr std::uint32_t kRequestGapMs = 60'000;

    explicit DeviceClock(std::shared_ptr<const ClockSource> source = system_clock_source());

    std::int64_t start_ms() const { return start_ms_; }
    std::uint32_t uptime_ms() const;
    std::uint32_t elapsed_ms(std::uint32_t since) const;
    std::int64_t now_ms() const;
    std::string time_string(std::string_view format) const;

    // Takes a time answer for the request sent at request_uptime; true when it was accepted.
    bool apply_time(std::uint32_t request_uptime, std::string_view stamp, std::string_view milli);

    bool time_synced() const;
    std::uint32_t sync_uptime() const;

    // The next NTP request goes out whatever the age of the last answer.
    void force_ntp();
    // When a request is due, records it as sent now and gives the uptime to publish.
    bool begin_ntp_request(std::uint32_t &request_uptime);
    // Milliseconds until begin_ntp_request would send one (0: now).
    std::int64_t ntp_request_due_in() const;
    // Uptime of the last request sent; 0 for none.
    std::uint32_t ntp_request_uptime() const;

private:
    std::int64_t elapsed64() const; // since construction

    std::shared_ptr<const ClockSource> source_;
    std::int64_t start_ms_;
    mutable std::mutex mutex_;
    std::int64_t sync_time_ms_ = 0;
    std::uint32_t sync_uptime_ = 0;
    std::int64_t sync_elapsed_ = 0; // 64-bit elapsed at sync_uptime_
    std::uint32_t ntp_request_uptime_ = 0;
    std::int64_t ntp_request_elapsed_ = 0;
    bool time_synced_ = false;
    bool ntp_force_ = false;
};

} // namespace mv
