// Timers on a manual clock: the timer thread posts due timers to the worker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture_lines.h"
#include "static_host.h"

namespace {

// Bounds how long a wait may take before the test fails. When timers fall due depends on the
// manual clock, not on this value.
constexpr int kWaitMs = 5000;

struct Timers : ::testing::Test, RecordedDevice {
    Tag probe{rec, "probe"};

    // The tag goes to the library as a plain word, so the Tag object has to outlive the last
    // callback of its timer. A failed add is reported here, and the id it left is still returned.
    int32_t add(uint32_t interval, int32_t repeat, Tag *tag)
    {
        int32_t id = 0;
        EXPECT_EQ(mv.mv_timer_add(dev.handle, interval, repeat, record_tag, word(tag), &id), 0);
        return id;
    }

    // Advances 1 ms and waits for a probe timer: every timer due by then has been posted before it.
    void settle()
    {
        // The count is read before the clock moves, so the probe's own line is what brings it to
        // before + 1.
        size_t before = mv_recorder_count(rec);
        add(1, 1, &probe);
        dev.advance(1);
        ASSERT_TRUE(mv_recorder_wait(rec, before + 1, kWaitMs));
    }

    std::vector<std::string> lines() { return recorded_lines(rec); }
};

TEST_F(Timers, RepeatCountsFireThatOftenThenFreeTheSlot)
{
    struct Case {
        int32_t repeat;
        int firings;  // firings that the test drives
        bool remains; // still in the table afterwards
    };
    // A count of 0 or -1 sets no limit: after five firings the timer is still in the table, while
    // counts 1 and 3 end with their last firing.
    const Case cases[] = {{1, 1, false}, {3, 3, false}, {0, 5, true}, {-1, 5, true}};
    for (const auto &c : cases) {
        Tag tag{rec, "t"};
        const size_t before = mv_recorder_count(rec);
        const int32_t id = add(100, c.repeat, &tag);
        for (int i = 1; i <= c.firings; ++i) {
            // Moving one interval at a time and waiting keeps firings apart: firing 3 is recorded
            // before the clock goes on to 400 ms.
            dev.advance(100);
            ASSERT_TRUE(mv_recorder_wait(rec, before + i, kWaitMs)) << "repeat " << c.repeat << " firing " << i;
        }
        // Pausing serves as a lookup: 0 while the timer is in the table, 17003 once its slot is
        // free.
        EXPECT_EQ(mv.mv_timer_pause(dev.handle, id), c.remains ? 0 : 17003) << "repeat " << c.repeat;
        if (c.remains)
            EXPECT_EQ(mv.mv_timer_remove(dev.handle, id), 0);
    }
}

TEST_F(Timers, TheTableHoldsTwentyAndIdsAreNotReused)
{
    Tag tag{rec, "t"};
    std::vector<int32_t> ids;
    for (int i = 0; i < 20; ++i)
        ids.push_back(add(1000, 0, &tag));
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 20);
    // Starts at 99 so that the check below proves the failed add writes 0 into the id.
    int32_t id = 99;
    EXPECT_EQ(mv.mv_timer_add(dev.handle, 1000, 0, record_tag, word(&tag), &id), 17003);
    EXPECT_EQ(id, 0);
    // Removing id 5 makes room for one more timer, which gets the next id, 21, and not 5 again.
    EXPECT_EQ(mv.mv_timer_remove(dev.handle, ids[4]), 0);
    EXPECT_EQ(add(1000, 0, &tag), 21);
}

TEST_F(Timers, AResumedTimerWaitsAFullIntervalAgain)
{
    Tag tag{rec, "t"};
    const int32_t id = add(1000, 0, &tag);
    dev.advance(500);
    ASSERT_EQ(mv.mv_timer_pause(dev.handle, id), 0);
    EXPECT_EQ(mv.mv_timer_pause(dev.handle, id), 0) << "pausing twice is no error";
    dev.advance(10'000);
    ASSERT_EQ(mv.mv_timer_resume(dev.handle, id), 0);
    // 998 ms plus the 1 ms inside settle() makes 999. Had the 500 ms before the pause counted, the
    // timer would have fired 500 ms after the resume.
    dev.advance(998);
    settle(); // 999 ms after the resume
    EXPECT_EQ(lines(), std::vector<std::string>{"probe"});
    dev.advance(1);
    ASSERT_TRUE(mv_recorder_wait(rec, 2, kWaitMs));
    EXPECT_EQ(lines().back(), "t");
}

TEST_F(Timers, TimersDueInOnePassArePostedInSlotOrder)
{
    Tag x{rec, "x"}, y{rec, "y"}, z{rec, "z"};
    const int32_t first = add(100, 1, &x); // slot 0
    add(50, 1, &y);                        // slot 1, due earlier
    ASSERT_EQ(mv.mv_timer_remove(dev.handle, first), 0);
    add(100, 1, &z); // slot 0 again, highest id
    // Both timers are due at 100 ms. z comes first although y was due at 50 ms and has the lower
    // id, so neither due time nor id sets the order.
    dev.advance(100);
    ASSERT_TRUE(mv_recorder_wait(rec, 2, kWaitMs));
    EXPECT_EQ(lines(), (std::vector<std::string>{"z", "y"}));
}

struct SelfRemoving {
    MvHost *mv;
    uint64_t handle;
    int32_t id;
    MvRecorder *rec;
};

void remove_self(uintptr_t user)
{
    auto *s = reinterpret_cast<SelfRemoving *>(user);
    mv_recorder_add(s->rec, s->mv->mv_timer_remove(s->handle, s->id) == 0 ? "removed" : "remove failed");
}

TEST_F(Timers, ATimerRemovesItselfFromItsOwnCallback)
{
    SelfRemoving self{&mv, dev.handle, 0, rec};
    // The id is written into the same struct that the callback reads. It is in place in time
    // because no timer falls due until the clock advances.
    ASSERT_EQ(mv.mv_timer_add(dev.handle, 100, 0, remove_self, word(&self), &self.id), 0);
    dev.advance(100);
    ASSERT_TRUE(mv_recorder_wait(rec, 1, kWaitMs));
    // Two more intervals pass, each closed by a probe. A timer still in the table would add
    // further lines between the probes.
    dev.advance(100);
    settle();
    dev.advance(100);
    settle();
    EXPECT_EQ(lines(), (std::vector<std::string>{"removed", "probe", "probe"}));
}

TEST_F(Timers, CallbacksRunOnTheWorkerInOrderWithOtherTasks)
{
    Tag tag{rec, "timer"};
    add(100, 1, &tag);
    dev.device->post_task([&] { mv_recorder_add(rec, "task"); });
    // The task has finished before the clock moves, which fixes the order of the two lines.
    ASSERT_TRUE(dev.drain());
    dev.advance(100);
    ASSERT_TRUE(mv_recorder_wait(rec, 2, kWaitMs));
    EXPECT_EQ(lines(), (std::vector<std::string>{"task", "timer"}));
    EXPECT_EQ(mv_recorder_calls_on_creator(rec), 0u);
}

TEST_F(Timers, NothingIsAddedOnceClosed)
{
    Tag tag{rec, "t"};
    add(100, 0, &tag);
    dev.device->close();
    // A closed device hands out 0 in place of an id. Id 1 belonged to the timer added above.
    EXPECT_EQ(dev.device->add_timer(100, 0, [] {}), 0);
    EXPECT_EQ(dev.device->remove_timer(1), 17003) << "close empties the table";
}

} // namespace
