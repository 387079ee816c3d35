// Attributes: a value is reported once it has held still for the debounce time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/device_core.h"
#include "host_fixture_lines.h"
#include "static_host.h"
#include "loopback_server.h"
#include "temp_folder.h"

namespace {

// Upper limit in real milliseconds for waits on the housekeeping thread; a recorder wait returns
// as soon as its line arrives, so this is spent in full only when a test fails.
constexpr int kWaitMs = 5000;

// Timing is driven by hand: the tests that call sweep_after never set the device up, so a sweep
// happens exactly where the test asks for one.
struct Attributes : ::testing::Test, RecordedDevice {
    int32_t watch(const char *name, uint32_t debounce)
    {
        return mv.mv_event_on_attribute_change(dev.handle, name, std::strlen(name), debounce, mv_rec_two_text,
                                               word(rec));
    }
    int32_t set(const char *name, const char *value)
    {
        return mv.mv_event_set_attribute(dev.handle, name, std::strlen(name), value, std::strlen(value));
    }
    // One sweep of the housekeeping thread after ms of time, then everything it posted has run.
    void sweep_after(int64_t ms)
    {
        // Time moves before the sweep, so sweep_after(0) looks at a freshly set value without
        // ageing it.
        dev.clock->advance(ms);
        dev.device->sweep_attributes();
        // ASSERT_TRUE returns from this helper only, so a failed drain marks the test as failed
        // but does not stop it.
        ASSERT_TRUE(dev.drain());
    }
    // Gives 0 for an unknown name, which no expectation here accepts. It reads the table without
    // attribute_lock, and is used only in the test that never calls mv_device_setup.
    uint32_t debounce_of(const std::string &name)
    {
        for (auto &a : dev.device->core().attributes) {
            if (a.in_use && a.name == name)
                return a.debounce;
        }
        return 0;
    }
};

TEST_F(Attributes, RegistrationCodes)
{
    EXPECT_EQ(watch("temp", 50), 0);
    EXPECT_EQ(debounce_of("temp"), 100u) << "debounce below 100 ms is raised to 100";
    EXPECT_EQ(mv.mv_event_set_debounce(dev.handle, "temp", 4, 2500), 0);
    EXPECT_EQ(debounce_of("temp"), 2500u);
    EXPECT_EQ(watch("abcdefghijklmnopqrst", 100), 14004) << "20 bytes";
    EXPECT_EQ(watch("abcdefghijklmnopqrs", 100), 0) << "19 bytes";
    EXPECT_EQ(watch("", 100), 14001);
    EXPECT_EQ(mv.mv_event_on_attribute_change(dev.handle, "n", 1, 100, nullptr, 0), 14002);
    EXPECT_EQ(mv.mv_tessary_on_attribute(dev.handle, "n", 1, 100, nullptr), 14002);
    EXPECT_EQ(set("never", "1"), 14020);
    EXPECT_EQ(mv.mv_event_set_debounce(dev.handle, "never", 5, 100), 14020);
    // An empty name gives 14001 and not the 14020 of an unknown name.
    EXPECT_EQ(set("", "1"), 14001);

    // "temp" and the 19-byte name hold two entries and a2 to a19 add 18, which makes 20; the
    // refused registrations above took none. The next new name is therefore the first one too
    // many.
    for (int i = 2; i < 20; ++i)
        ASSERT_EQ(watch(("a" + std::to_string(i)).c_str(), 100), 0) << i;
    EXPECT_EQ(watch("one-too-many", 100), 14003);
    // This works although the table is full, because the existing entry is reused.
    EXPECT_EQ(watch("temp", 300), 0) << "a known name replaces its callback";
    EXPECT_EQ(debounce_of("temp"), 300u);
}

TEST_F(Attributes, AValueIsReportedAfterItHeldStillForTheDebounce)
{
    ASSERT_EQ(watch("temp", 1000), 0);
    ASSERT_EQ(set("temp", "21"), 0);
    sweep_after(0); // takes "21" up as the candidate
    sweep_after(999);
    EXPECT_EQ(mv_recorder_count(rec), 0u) << "999 ms is not enough";
    // 999 + 1 = 1000 ms since the sweep that took the value up, so exactly the debounce is enough.
    sweep_after(1);
    EXPECT_EQ(recorded_lines(rec), std::vector<std::string>{"texts 21 "}) << "new value, empty old value";

    ASSERT_EQ(set("temp", "21"), 0);
    sweep_after(2000);
    sweep_after(2000);
    EXPECT_EQ(mv_recorder_count(rec), 1u) << "the same value again reports nothing";

    ASSERT_EQ(set("temp", "22"), 0);
    sweep_after(0);
    ASSERT_EQ(set("temp", "23"), 0);
    // This sweep first sees "23", so its time counts from here: 600 ms at the next sweep, then 600
    // + 400 = 1000 at the last.
    sweep_after(600); // a new value restarts the timing
    sweep_after(600);
    EXPECT_EQ(mv_recorder_count(rec), 1u);
    sweep_after(400);
    // The old value is "21", the last one reported; "22" was replaced before it was due and leaves
    // no trace.
    EXPECT_EQ(recorded(rec, 1), "texts 23 21");
}

TEST_F(Attributes, AValueThatReturnsWithinTheDebounceIsNeverReported)
{
    ASSERT_EQ(watch("temp", 1000), 0);
    ASSERT_EQ(set("temp", "21"), 0);
    sweep_after(0);
    sweep_after(1000);
    ASSERT_EQ(mv_recorder_count(rec), 1u);
    ASSERT_EQ(set("temp", "22"), 0);
    sweep_after(0);
    ASSERT_EQ(set("temp", "21"), 0);
    // The sweep finds the reported value again and gives up "22", so the 2000 ms that follow have
    // nothing to report.
    sweep_after(500);
    sweep_after(2000);
    EXPECT_EQ(mv_recorder_count(rec), 1u);
}

// The thread sleeps while nothing is due: a new value must wake it, or the value would wait unseen.
TEST_F(Attributes, ANewValueWakesTheSleepingHousekeepingThread)
{
    ASSERT_EQ(watch("door", 300), 0);
    gptest::TempFolder storage;
    ASSERT_EQ(mv.mv_device_set_storage_dir(dev.handle, storage.path.c_str(), storage.path.size()), 0);
    ASSERT_EQ(mv.mv_device_setup(dev.handle), 0);
    auto candidate_taken = [&] {
        // The housekeeping thread is running after mv_device_setup, so the table is read under its
        // lock.
        std::lock_guard guard(dev.device->core().attribute_lock);
        for (auto &a : dev.device->core().attributes)
            if (a.in_use && a.name == "door")
                return a.has_candidate;
        return false;
    };
    ASSERT_FALSE(mv_recorder_wait(rec, 1, 300)) << "nothing to report before a value is set";
    ASSERT_EQ(set("door", "open"), 0);
    ASSERT_TRUE(gptest::wait_until(candidate_taken, kWaitMs)) << "the new value was not looked at";
    // Time may move only once the candidate is taken, since the debounce counts from that sweep.
    dev.advance(300);
    ASSERT_TRUE(mv_recorder_wait(rec, 1, kWaitMs)) << "the debounced value was not reported when due";
    EXPECT_EQ(recorded(rec, 0), "texts open ");
}

TEST_F(Attributes, TheHousekeepingThreadSweepsAndAdaptersGetCopies)
{
    // Must come before any callback: an adapter callback carries no recorder and looks up the
    // current one.
    mv_recorder_make_current(rec);
    ASSERT_EQ(mv.mv_tessary_on_attribute(dev.handle, "door", 4, 100, mv_rec_adapter_two_text), 0);
    gptest::TempFolder storage;
    ASSERT_EQ(mv.mv_device_set_storage_dir(dev.handle, storage.path.c_str(), storage.path.size()), 0);
    ASSERT_EQ(mv.mv_device_setup(dev.handle), 0);
    // The 9 bytes are "open", a zero byte and "door", so the length reaches past the first zero.
    ASSERT_EQ(mv.mv_event_set_attribute(dev.handle, "door", 4, "open\0door", 9), 0);
    // Real ticks every 100 ms; time moves on until the sweep has seen the value hold still.
    bool reported = false;
    // At most 100 rounds of 50 ms, about five real seconds, while the device's time moves on by up
    // to 10 seconds.
    for (int i = 0; i < 100 && !reported; ++i) {
        dev.advance(100);
        reported = mv_recorder_wait(rec, 1, 50);
    }
    ASSERT_TRUE(reported);
    EXPECT_EQ(recorded(rec, 0), "texts open ") << "the copy ends at the first zero byte";
}

} // namespace
