/*
 * Counts milliseconds since construction in 64 bits and derives both the wrapping uptime and a
 * synchronised wall clock from that count. begin_ntp_request records a request and hands out its
 * uptime; apply_time takes that uptime back with the answer and stores two anchors, the wall time
 * and the elapsed time at the sending. now_ms extends them by the time passed since, and reads the
 * system clock until they exist. The mutex guards the anchors and the request state.
 */
#include "core/clock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace mv {
namespace {

class SystemClockSource final : public ClockSource {
public:
    // Without mv:: the call would find this member and recurse without end.
    std::int64_t steady_ms() const override { return mv::steady_ms(); }
    std::int64_t system_ms() const override { return mv::system_ms(); }
};

// Leading decimal digits as a signed 64-bit value; 0 when there are none or they overflow.
std::int64_t leading_value(std::string_view text)
{
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        // Tested before multiplying, since signed overflow is undefined: with 922337203685477580
        // held, a 7 still gives INT64_MAX and an 8 returns 0.
        if (value > (INT64_MAX - (c - '0')) / 10)
            return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

std::int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t system_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<const ClockSource> system_clock_source()
{
    static const auto source = std::make_shared<const SystemClockSource>();
    return source;
}

std::string format_time(std::string_view format, const std::tm &when)
{
    std::string out;
    char field[16];
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // A trailing "%" is copied here, so the ++i below stays inside the format.
        if (c != '%' || i + 1 == format.size()) {
            out.push_back(c);
            continue;
        }
        const char spec = format[++i];
        switch (spec) {
        case 'Y': std::snprintf(field, sizeof field, "%04d", when.tm_year + 1900); break;
        case 'm': std::snprintf(field, sizeof field, "%02d", when.tm_mon + 1); break;
        case 'd': std::snprintf(field, sizeof field, "%02d", when.tm_mday); break;
        case 'H': std::snprintf(field, sizeof field, "%02d", when.tm_hour); break;
        case 'M': std::snprintf(field, sizeof field, "%02d", when.tm_min); break;
        case 'S': std::snprintf(field, sizeof field, "%02d", when.tm_sec); break;
        default:
            field[0] = spec;
            field[1] = '\0';
            break;
        }
        out += field;
    }
    return out;
}

// source_ is declared before start_ms_, so it is set when start_ms_ reads it; the source must not
// be null.
DeviceClock::DeviceClock(std::shared_ptr<const ClockSource> source)
    : source_(std::move(source)), start_ms_(source_->steady_ms())
{}

std::int64_t DeviceClock::elapsed64() const
{
    return source_->steady_ms() - start_ms_;
}

std::uint32_t DeviceClock::uptime_ms() const
{
    return static_cast<std::uint32_t>(elapsed64());
}

std::uint32_t DeviceClock::elapsed_ms(std::uint32_t since) const
{
    // Unsigned subtraction stays right across one wrap: since 4294967000 and an uptime of 200 give
    // 496.
    return uptime_ms() - since;
}

std::int64_t DeviceClock::now_ms() const
{
    // Both anchors are copied under one lock, so a concurrent apply_time cannot mix an old one
    // with a new one.
    std::int64_t sync_time, sync_elapsed;
    {
        std::lock_guard lock(mutex_);
        if (!time_synced_ || sync_time_ms_ <= 0)
            return source_->system_ms();
        sync_time = sync_time_ms_;
        sync_elapsed = sync_elapsed_;
    }
    return sync_time + (elapsed64() - sync_elapsed);
}

std::string DeviceClock::time_string(std::string_view format) const
{
    const std::time_t seconds = static_cast<std::time_t>(now_ms() / 1000);
    std::tm when{};
    localtime_r(&seconds, &when);
    return format_time(format.empty() ? std::string_view("%Y-%m-%d %H:%M:%S") : format, when);
}

bool DeviceClock::apply_time(std::uint32_t request_uptime, std::string_view stamp, std::string_view milli)
{
    const std::int64_t now = elapsed64();
    // The 32-bit difference survives a wrap of the uptime. A round trip of up to 5001 ms passes,
    // as 5001 / 2 is 2500.
    const std::uint32_t rtt = static_cast<std::uint32_t>(now) - request_uptime;
    if (rtt / 2 > kMaxHalfRoundTripMs)
        return false;
    std::string t(stamp);
    // Ten characters are seconds: "1700000000" with milli "5" becomes "1700000000005". Thirteen
    // are already milliseconds and leave milli unused.
    if (t.size() == 10) {
        if (milli.size() < 3)
            t.append(3 - milli.size(), '0');
        t += milli;
    }
    if (t.size() != 13)
        return false;
    const std::int64_t value = leading_value(t);
    if (value <= 0)
        return false;
    std::lock_guard lock(mutex_);
    sync_uptime_ = request_uptime;
    // Both anchors belong to the sending. With a request at 10000 and its answer at 10400, 200 ms
    // come off the value, and now_ms at that moment gives value + 200.
    sync_elapsed_ = now - rtt;
    sync_time_ms_ = value - rtt / 2;
    time_synced_ = true;
    return true;
}

bool DeviceClock::time_synced() const
{
    std::lock_guard lock(mutex_);
    return time_synced_;
}

std::uint32_t DeviceClock::sync_uptime() const
{
    std::lock_guard lock(mutex_);
    return sync_uptime_;
}

void DeviceClock::force_ntp()
{
    std::lock_guard lock(mutex_);
    ntp_force_ = true;
}

bool DeviceClock::begin_ntp_request(std::uint32_t &request_uptime)
{
    const std::int64_t now = elapsed64();
    std::lock_guard lock(mutex_);
    // A forced request skips both the age and the gap test; the flag is used up by the one request
    // it lets out.
    bool due = ntp_force_;
    if (!due) {
        const bool stale = !time_synced_ || now - sync_elapsed_ > kResyncAfterMs;
        const bool recent = ntp_request_uptime_ > 0 && now - ntp_request_elapsed_ < kRequestGapMs;
        due = stale && !recent;
    }
    if (!due)
        return false;
    ntp_force_ = false;
    ntp_request_uptime_ = static_cast<std::uint32_t>(now);
    ntp_request_elapsed_ = now;
    request_uptime = ntp_request_uptime_;
    return true;
}

std::int64_t DeviceClock::ntp_request_due_in() const
{
    const std::int64_t now = elapsed64();
    std::lock_guard lock(mutex_);
    if (ntp_force_)
        return 0;
    // The + 1 matches the strict > in begin_ntp_request; the gap is tested with < and needs none.
    // Unsynchronised, with a request at 5000 and now at 20000, the result is 45000.
    std::int64_t at = time_synced_ ? sync_elapsed_ + kResyncAfterMs + 1 : now;
    if (ntp_request_uptime_ > 0)
        at = std::max(at, ntp_request_elapsed_ + kRequestGapMs);
    return std::max<std::int64_t>(at - now, 0);
}

std::uint32_t DeviceClock::ntp_request_uptime() const
{
    std::lock_guard lock(mutex_);
    return ntp_request_uptime_;
}

} // namespace mv
