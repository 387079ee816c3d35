// Named state entries: each is polled once per period on the watchdog's tick.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_fixture_lines.h"
#include "static_host.h"

namespace {

struct StateEntries : ::testing::Test, RecordedDevice {
    // The recorder travels as the user word, so mv_rec_text can write its line without a global.
    int32_t entry(const char *name, int32_t period)
    {
        return mv.mv_state_on_state(dev.handle, name, std::strlen(name), period, mv_rec_text, word(rec));
    }
    // Moves the clock without waking the service threads, as dev.advance would, and polls on the
    // test's own thread. The drain matters because callbacks run as worker tasks: reading the
    // recorder earlier could miss lines.
    void poll_after(int64_t ms)
    {
        dev.clock->advance(ms);
        dev.device->poll_states();
        ASSERT_TRUE(dev.drain());
    }
};

TEST_F(StateEntries, EachEntryIsPolledOncePerPeriod)
{
    ASSERT_EQ(entry("fast", 1), 0);
    ASSERT_EQ(entry("slow", 3), 0);
    // Periods are in seconds and the clock in milliseconds, so an entry with period 1 is not yet
    // due at 999.
    poll_after(999);
    EXPECT_EQ(mv_recorder_count(rec), 0u);
    poll_after(1);
    EXPECT_EQ(recorded_lines(rec), std::vector<std::string>{"text fast"});
    poll_after(5000); // a late tick polls each entry once, not once per missed period
    EXPECT_EQ(recorded_lines(rec), (std::vector<std::string>{"text fast", "text fast", "text slow"}));
}

TEST_F(StateEntries, RegisteringANameAgainRestartsItsPeriod)
{
    ASSERT_EQ(entry("e", 2), 0);
    poll_after(1500);
    ASSERT_EQ(entry("e", 1), 0);
    // The new period counts from 1500, so the entry is due at 2500. The clock now stands at 2499,
    // already past the 2000 at which the first registration would have fired.
    poll_after(999);
    EXPECT_EQ(mv_recorder_count(rec), 0u);
    poll_after(1);
    EXPECT_EQ(recorded_lines(rec), std::vector<std::string>{"text e"});
}

TEST_F(StateEntries, TheTableHoldsTwentyNames)
{
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(entry(("s" + std::to_string(i)).c_str(), 60), 0);
    // A twenty-first name is refused with 16004, while a known name reuses its place even in a
    // full table.
    EXPECT_EQ(entry("s20", 60), 16004);
    EXPECT_EQ(entry("s7", 1), 0) << "a known name still registers";
    poll_after(1000);
    EXPECT_EQ(recorded_lines(rec), std::vector<std::string>{"text s7"});
}

TEST_F(StateEntries, AdapterHandsTheNameAsACopy)
{
    // The adapter's callback has no user word, so the recorder must be made current before the
    // poll.
    mv_recorder_make_current(rec);
    ASSERT_EQ(mv.mv_tessary_on_state(dev.handle, "copy", 4, 1, mv_rec_adapter_text), 0);
    EXPECT_EQ(mv.mv_tessary_on_state(dev.handle, "nofn", 4, 1, nullptr), 16002);
    poll_after(1000);
    EXPECT_EQ(recorded_lines(rec), std::vector<std::string>{"text copy"});
}

} // namespace
