/*
 * Drives a device clock from a hand-operated time source and checks its 32-bit uptime, its wall
 * time before and after a server stamp, the rules for when an NTP request is due, and how a time
 * turns into text. The fixture's clock reads the shared source, so a test moves time itself with
 * advance or by setting system. Sync tests keep one order: read the uptime as the send moment,
 * advance by the round trip, pass both to apply_time, then compare now_ms.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/clock.h"
#include "manual_clock.h"

namespace {

struct ClockTest : ::testing::Test {
    // Must stay above clock: members are initialised in declaration order and clock's initialiser
    // reads source.
    std::shared_ptr<ManualClock> source = std::make_shared<ManualClock>();
    mv::DeviceClock clock{source};
};

// 4294967296, one more than a 32-bit uptime can hold. The cast comes before the shift because
// shifting a 32-bit int by 32 is undefined.
constexpr std::int64_t kWrap = std::int64_t(1) << 32;

TEST_F(ClockTest, UptimeStartsAtZeroAndWraps)
{
    EXPECT_EQ(clock.uptime_ms(), 0u);
    source->advance(kWrap - 10);
    const std::uint32_t before_wrap = clock.uptime_ms();
    EXPECT_EQ(before_wrap, 4294967286u);
    source->advance(25);
    EXPECT_EQ(clock.uptime_ms(), 15u);
    // Unsigned subtraction works modulo 2^32, so 15 - 4294967286 gives 25.
    EXPECT_EQ(clock.elapsed_ms(before_wrap), 25u) << "elapsed must survive the wrap";
}

TEST_F(ClockTest, FollowsSystemClockUntilSynced)
{
    EXPECT_FALSE(clock.time_synced());
    EXPECT_EQ(clock.now_ms(), 1'600'000'000'000);
    // Changed after a first read, so a clock that kept the earlier value would fail here.
    source->system = 42;
    EXPECT_EQ(clock.now_ms(), 42);
}

TEST_F(ClockTest, AppliesStampsByTheirForm)
{
    struct Case {
        const char *name;
        std::string stamp, milli;
        bool accepted;
        std::int64_t now; // right after acceptance, zero round trip
    };
    // Ten digits are seconds and milli is a plain count: 1700000000 * 1000 + 7, not + 700. The
    // letters and the negative stamp are 13 characters long, so the length alone does not refuse
    // them.
    const std::vector<Case> cases = {
        {"10 digits + milli 7", "1700000000", "7", true, 1700000000007},
        {"10 digits, empty milli", "1700000000", "", true, 1700000000000},
        {"10 digits + 3-digit milli", "1700000000", "123", true, 1700000000123},
        {"13 digits ignore milli", "1700000000456", "9", true, 1700000000456},
        {"milli too long", "1700000000", "1234", false, 0},
        {"wrong length", "170000000", "", false, 0},
        {"zero", "0000000000000", "", false, 0},
        {"not a number", "abcdefghijklm", "", false, 0},
        {"negative", "-700000000000", "", false, 0},
    };
    for (const auto &c : cases) {
        // A new clock for each case, since one accepted stamp would leave time_synced true for the
        // refusals after it.
        mv::DeviceClock fresh{source};
        EXPECT_EQ(fresh.apply_time(fresh.uptime_ms(), c.stamp, c.milli), c.accepted) << c.name;
        EXPECT_EQ(fresh.time_synced(), c.accepted) << c.name;
        if (c.accepted)
            EXPECT_EQ(fresh.now_ms(), c.now) << c.name;
    }
}

TEST_F(ClockTest, RoundTripLimitAndMidpoint)
{
    source->advance(10'000);
    std::uint32_t sent = clock.uptime_ms();
    source->advance(5002);
    EXPECT_FALSE(clock.apply_time(sent, "1700000000000", "")) << "5002 ms is too late";
    // Read again, because the refused 5002 ms would otherwise count towards the next round trip.
    sent = clock.uptime_ms();
    source->advance(5001);
    EXPECT_TRUE(clock.apply_time(sent, "1700000000000", "")) << "5001 ms is still accepted";

    sent = clock.uptime_ms();
    source->advance(200);
    ASSERT_TRUE(clock.apply_time(sent, "1800000000000", ""));
    // The stamp is taken as the middle of the round trip: 200 / 2 = 100 ms have passed since. The
    // sync is still dated to the send moment.
    EXPECT_EQ(clock.now_ms(), 1800000000100);
    EXPECT_EQ(clock.sync_uptime(), sent);
    source->advance(1234);
    EXPECT_EQ(clock.now_ms(), 1800000001334);
}

TEST_F(ClockTest, SyncedTimeNeverJumpsBackAtTheUptimeWrap)
{
    ASSERT_TRUE(clock.apply_time(clock.uptime_ms(), "1700000000000", ""));
    // Synced at uptime 0. The two reads fall at uptime 4294967291 and, after the wrap, at 5.
    source->advance(kWrap - 5);
    const std::int64_t before = clock.now_ms();
    source->advance(10);
    const std::int64_t after = clock.now_ms();
    EXPECT_EQ(after - before, 10);
    EXPECT_EQ(after, 1700000000000 + kWrap + 5);
}

TEST_F(ClockTest, AcceptsAnswerForRequestSentBeforeTheWrap)
{
    source->advance(kWrap - 100);
    const std::uint32_t sent = clock.uptime_ms();
    source->advance(300);
    ASSERT_TRUE(clock.apply_time(sent, "1700000000000", ""));
    // Sent at 4294967196 and answered at 200, which is 300 ms modulo 2^32; half of that is 150.
    EXPECT_EQ(clock.now_ms(), 1700000000150);
}

TEST_F(ClockTest, NtpRequestsAreDueByAgeAndForce)
{
    // Leaves uptime 0, so that up, which starts as 0, shows whether it was written.
    source->advance(1);
    std::uint32_t up = 0;
    ASSERT_TRUE(clock.begin_ntp_request(up)) << "unsynced: due at once";
    EXPECT_EQ(up, clock.uptime_ms());
    EXPECT_EQ(clock.ntp_request_uptime(), up);
    source->advance(59'999);
    EXPECT_FALSE(clock.begin_ntp_request(up)) << "a request went out less than a minute ago";
    source->advance(1);
    EXPECT_TRUE(clock.begin_ntp_request(up));

    ASSERT_TRUE(clock.apply_time(up, "1700000000000", ""));
    // A minute has passed since the last request, so only the fresh sync can hold this one back.
    source->advance(60'000);
    EXPECT_FALSE(clock.begin_ntp_request(up)) << "synced and fresh";
    clock.force_ntp();
    EXPECT_TRUE(clock.begin_ntp_request(up));
    EXPECT_FALSE(clock.begin_ntp_request(up)) << "force is used up";
    source->advance(86'400'001);
    EXPECT_TRUE(clock.begin_ntp_request(up)) << "a day after the sync";
}

TEST(FormatTime, Fields)
{
    std::tm when{};
    when.tm_year = 2024 - 1900;
    when.tm_mon = 1;
    when.tm_mday = 3;
    when.tm_hour = 4;
    when.tm_min = 5;
    when.tm_sec = 6;
    // An unknown specifier loses its percent sign and keeps its letter; a lone one at the end
    // stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%Y-%m-%d %H:%M:%S", "2024-02-03 04:05:06"},
        {"%d/%m/%Y", "03/02/2024"},
        {"%x", "x"},
        {"100%%", "100%"},
        {"end%", "end%"},
        {"", ""},
    };
    for (const auto &[format, text] : cases)
        EXPECT_EQ(mv::format_time(format, when), text) << format;
    when.tm_year = 5 - 1900;
    EXPECT_EQ(mv::format_time("%Y", when), "0005");
}

TEST_F(ClockTest, TimeStringUsesLocalTimeOfNow)
{
    // Day 500 falls in May 1971, far enough from New Year for every time zone to agree on the
    // year.
    source->system = 86'400'000LL * 500;
    const std::time_t seconds = 86'400LL * 500;
    std::tm local{};
    localtime_r(&seconds, &local);
    EXPECT_EQ(clock.time_string(""), mv::format_time("%Y-%m-%d %H:%M:%S", local));
    EXPECT_EQ(clock.time_string("%Y"), "1971");
}

} // namespace
