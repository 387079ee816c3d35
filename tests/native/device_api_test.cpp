// The device object through the shared library, as a host sees it: loaded with dlopen, callbacks
// recorded on their own threads.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "temp_folder.h"

namespace {

constexpr int kWaitMs = 5000;

// rec takes the calls a test checks, and marks takes only the timer calls of drain, so waiting for
// the worker never adds lines to what is compared.
struct DeviceApi : ::testing::Test {
    MvHost &mv = loaded_host();
    MvRecorder *rec = mv_recorder_new(&mv);
    MvRecorder *marks = mv_recorder_new(&mv);
    uint64_t handle = mv.mv_device_new();
    gptest::TempFolder storage;

    void SetUp() override
    {
        // Handle 0 stands for no device, and calls on it answer -3.
        ASSERT_NE(handle, 0u);
        ASSERT_EQ(mv.mv_device_set_storage_dir(handle, storage.path.c_str(), storage.path.size()), 0);
    }
    void TearDown() override
    {
        // The callbacks hold the recorders' addresses as user words, so both recorders are freed
        // only after the close.
        mv.mv_device_close(handle); // joins the worker: no callback runs after this
        mv_recorder_free(rec);
        mv_recorder_free(marks);
    }

    // Waits until the worker has run everything posted so far (it runs tasks in posting order).
    void drain()
    {
        int32_t id = 0;
        // Counted before the timer is added. Counted afterwards, a quick timer could already be
        // included and the wait would look for a second mark that never comes.
        size_t before = mv_recorder_count(marks);
        // A failed assertion in a helper leaves only the helper; the calling test goes on.
        ASSERT_EQ(mv.mv_timer_add(handle, 1, 1, mv_rec_timer, reinterpret_cast<uintptr_t>(marks), &id), 0);
        ASSERT_TRUE(mv_recorder_wait(marks, before + 1, kWaitMs));
    }
};

TEST(DeviceExports, VersionsAndTextOut)
{
    MvHost &mv = loaded_host();
    EXPECT_EQ(mv.mv_core_abi_version(), 3);
    EXPECT_EQ(mv.morvane_device_plugin_anchor(), 2);

    char buffer[16];
    // A known filling makes a write into a refused buffer visible.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(mv.mv_core_version(nullptr, 0), 5) << "size query";
    // Capacity 0 is looked at before the room, so it gives the length and not -2 even with a real
    // pointer.
    EXPECT_EQ(mv.mv_core_version(buffer, 0), 5) << "capacity 0 is a size query";
    EXPECT_EQ(mv.mv_core_version(buffer, 5), -2) << "capacity equal to the length";
    EXPECT_EQ(buffer[0], 'x') << "a refused buffer stays untouched";
    // Five characters and the NUL need 6 bytes.
    EXPECT_EQ(mv.mv_core_version(buffer, 6), 5);
    EXPECT_STREQ(buffer, "0.5.3");
}

TEST_F(DeviceApi, DeviceTextOutFollowsTheSameSteps)
{
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    // A new device already has a time zone, and the five characters of CST-8 follow the same
    // limits as the version text.
    EXPECT_EQ(mv.mv_device_get_timezone(handle, nullptr, 0), 5);
    EXPECT_EQ(mv.mv_device_get_timezone(handle, buffer, 5), -2);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(mv.mv_device_get_timezone(handle, buffer, 6), 5);
    EXPECT_STREQ(buffer, "CST-8");
    EXPECT_EQ(mv.mv_device_time_string(handle, "%x", 2, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "x");
}

// The two ways to register callbacks: with a user word passed to each call, or through adapters
// that have none and write to the current recorder.
struct Registration {
    const char *name;
    bool adapters;
};

// DeviceApi already is a Google Test fixture, so the parameter is added through
// WithParamInterface; TestWithParam would bring in a second Test base.
class SetupOrder : public DeviceApi, public ::testing::WithParamInterface<Registration> {};

TEST_P(SetupOrder, ReportsStateAndProgressInOrderOnTheWorker)
{
    const auto user = reinterpret_cast<uintptr_t>(rec);
    if (GetParam().adapters) {
        // Has to come before any adapter can be called, since this is how they find their
        // recorder.
        mv_recorder_make_current(rec);
        ASSERT_EQ(mv.mv_tessary_on_debug(handle, mv_rec_adapter_debug), 0);
        ASSERT_EQ(mv.mv_tessary_on_progress(handle, mv_rec_adapter_progress), 0);
        ASSERT_EQ(mv.mv_tessary_on_system_state(handle, mv_rec_adapter_system_state), 0);
    } else {
        ASSERT_EQ(mv.mv_device_on_debug(handle, mv_rec_debug, user), 0);
        ASSERT_EQ(mv.mv_device_on_system_progress(handle, mv_rec_progress, user), 0);
        ASSERT_EQ(mv.mv_device_on_system_state(handle, mv_rec_system_state, user), 0);
    }
    ASSERT_EQ(mv.mv_device_setup(handle), 0);
    drain();

    std::vector<std::string> lines = recorded_lines(rec);
    ASSERT_FALSE(lines.empty());
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(lines.front().rfind("debug SYS M o r v a n e !", 0), 0u) << "first line: " << lines.front();
    // Debug lines come in between the reports, so they are dropped to leave state and progress in
    // their own order.
    std::vector<std::string> reports;
    for (const auto &line : lines) {
        if (line.rfind("debug ", 0) != 0)
            reports.push_back(line);
    }
    // State 1 comes before the storage is read and state 2 after it; active, network and done
    // follow. The percentages only rise.
    const std::vector<std::string> expected = {"state 1 0",        "progress storage 0", "progress storage 20",
                                               "state 2 1",        "progress active 40", "progress network 60",
                                               "progress done 100"};
    EXPECT_EQ(reports, expected);
    // Set-up is called from the test's thread, yet none of its reports may arrive there.
    EXPECT_EQ(mv_recorder_calls_on_creator(rec), 0u) << "callbacks must run on the worker";

    // A second set-up does nothing and reports nothing.
    const size_t before = mv_recorder_count(rec);
    EXPECT_EQ(mv.mv_device_setup(handle), 0);
    // Without this wait a late report would come after the count and go unnoticed.
    drain();
    EXPECT_EQ(mv_recorder_count(rec), before);
}

INSTANTIATE_TEST_SUITE_P(Registrations, SetupOrder,
                         ::testing::Values(Registration{"plain", false}, Registration{"adapters", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DeviceApi, NullFunctionClearsACallback)
{
    const auto user = reinterpret_cast<uintptr_t>(rec);
    ASSERT_EQ(mv.mv_device_on_system_state(handle, mv_rec_system_state, user), 0);
    mv_recorder_make_current(rec);
    ASSERT_EQ(mv.mv_tessary_on_progress(handle, mv_rec_adapter_progress), 0);
    // One callback of each kind is cleared before set-up, which would otherwise report both states
    // and five progress stages.
    ASSERT_EQ(mv.mv_device_on_system_state(handle, nullptr, 0), 0);
    ASSERT_EQ(mv.mv_tessary_on_progress(handle, nullptr), 0);
    ASSERT_EQ(mv.mv_device_setup(handle), 0);
    drain();
    EXPECT_EQ(recorded_lines(rec), std::vector<std::string>{});
}

// Closes the device from inside one of its own callbacks, then records that close returned.
struct CloseFromCallback {
    // Lives on the test's stack and is passed by address as the user word, so the test must wait
    // for the "closed" record before it returns.
    MvHost *mv;
    MvRecorder *rec;
    uint64_t handle;
    const char *trigger; // the progress stage that closes; null: any call
};

void close_on_progress(uintptr_t user, const char *stage, double)
{
    auto *c = reinterpret_cast<CloseFromCallback *>(user);
    // Earlier stages pass by; with "done" the close comes from the last report of set-up.
    if (std::strcmp(stage, c->trigger) != 0)
        return;
    // This runs on the worker, which cannot wait for its own end. The record below is made only if
    // the close returns.
    c->mv->mv_device_close(c->handle);
    mv_recorder_add(c->rec, "closed");
}

void close_on_timer(uintptr_t user)
{
    auto *c = reinterpret_cast<CloseFromCallback *>(user);
    c->mv->mv_device_close(c->handle);
    mv_recorder_add(c->rec, "closed");
}

TEST_F(DeviceApi, CloseFromInsideACallbackReturns)
{
    // From the last set-up report of a running device, and from a timer of a device never set up.
    CloseFromCallback running{&mv, rec, handle, "done"};
    ASSERT_EQ(mv.mv_device_on_system_progress(handle, close_on_progress, reinterpret_cast<uintptr_t>(&running)), 0);
    ASSERT_EQ(mv.mv_device_setup(handle), 0);
    ASSERT_TRUE(mv_recorder_wait(rec, 1, kWaitMs));
    EXPECT_EQ(recorded(rec, 0), "closed");
    // The handle is dead from here on. TearDown closes it once more, so closing a closed handle
    // has to be harmless.
    EXPECT_EQ(mv.mv_device_setup(handle), -3);

    uint64_t idle = mv.mv_device_new();
    // The timer callback does not read trigger, so null is fine here. The callback is also what
    // closes idle; the test never does.
    CloseFromCallback fresh{&mv, rec, idle, nullptr};
    int32_t id = 0;
    ASSERT_EQ(mv.mv_timer_add(idle, 1, 1, close_on_timer, reinterpret_cast<uintptr_t>(&fresh), &id), 0);
    ASSERT_TRUE(mv_recorder_wait(rec, 2, kWaitMs));
    EXPECT_EQ(recorded(rec, 1), "closed");
    EXPECT_EQ(mv.mv_timer_add(idle, 1, 1, mv_rec_timer, 0, &id), -3);
}

TEST_F(DeviceApi, CloseWhileOtherThreadsCallTheSameHandle)
{
    std::atomic<int> calls{0};
    std::atomic<bool> unexpected{false};
    // Each thread keeps calling three unrelated functions until all three answer -3 in one pass. A
    // pass that the close cuts through may mix live and closed answers, which is why each result
    // is checked by itself.
    auto hammer = [&] {
        int32_t id = 0;
        char zone[8];
        for (;;) {
            // With an interval of 100 seconds the timer does not fire during the test, where its
            // user word would be 0. Each added timer is removed again below.
            const int32_t timer = mv.mv_timer_add(handle, 100000, 1, mv_rec_timer, 0, &id);
            const int32_t attribute = mv.mv_event_set_attribute(handle, "a", 1, "v", 1);
            const int32_t text = mv.mv_device_get_timezone(handle, zone, sizeof zone);
            if (timer == 0)
                mv.mv_timer_remove(handle, id);
            // Besides -3, a live device may answer 0 or 17003 for the timer, 14020 for the
            // attribute and 5, the length of CST-8, for the time zone.
            if ((timer != 0 && timer != 17003 && timer != -3) || (attribute != 14020 && attribute != -3)
                || (text != 5 && text != -3)) {
                unexpected = true;
            }
            ++calls;
            if (timer == -3 && attribute == -3 && text == -3)
                return;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(hammer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The close waits for 200 passes so that it meets threads in the middle of their calls. The
    // deadline keeps a stuck device from holding the test here for good.
    while (calls < 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    mv.mv_device_close(handle);
    // The threads use calls and unexpected by reference, so they must end before the results are
    // read and the variables go away.
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(unexpected) << "every call answers for a live or a closed device";
    EXPECT_GE(calls.load(), 200);
}

TEST(DeviceLifeCycle, SetUpRacingCloseFindsAStoppedDeviceAndCloseReturns)
{
    // Provisioned, with a cloud host where nothing listens: set-up starts every thread at once.
    MvHost &mv = loaded_host();
    gptest::TempFolder storage;
    const std::string system = R"({"host":"127.0.0.1:1"})";
    // The race depends on timing, so it is repeated, and round % 3 shifts the close: it comes
    // after 3, 4 or 5 finished set-up calls.
    for (int round = 0; round < 60; ++round) {
        const uint64_t handle = mv.mv_device_new();
        ASSERT_NE(handle, 0u);
        ASSERT_EQ(mv.mv_device_set_storage_dir(handle, storage.path.c_str(), storage.path.size()), 0);
        ASSERT_EQ(mv.mv_device_set_credentials(handle, 7, "dk", 2, "ds", 2), 0);
        ASSERT_EQ(mv.mv_device_import_storage(handle, system.data(), system.size(), "{}", 2), 0);
        // Three threads keep calling set-up until the handle is gone; close comes once set-up has run.
        std::atomic<int> calls{0};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> setups;
        for (int i = 0; i < 3; ++i) {
            setups.emplace_back([&] {
                for (;;) {
                    const int32_t result = mv.mv_device_setup(handle);
                    // The only way out of the loop, so a thread ends once the close has taken the
                    // handle away.
                    if (result == -3)
                        return;
                    if (result != 0)
                        ++unexpected;
                    ++calls;
                }
            });
        }
        // The count is shared by the three threads, so it does not mean that each of them has
        // finished a call.
        while (calls.load() < 3 + round % 3)
            std::this_thread::yield();
        mv.mv_device_close(handle); // without the mend, a racing set-up clears the stop and close never returns
        // Joined within the round, because the threads hold references to this round's handle and
        // counters.
        for (auto &t : setups)
            t.join();
        EXPECT_EQ(unexpected.load(), 0) << "round " << round;
        EXPECT_EQ(mv.mv_device_setup(handle), -3);
    }
}

TEST_F(DeviceApi, BadInputGetsTheFrameCodes)
{
    const uint64_t unknown = handle + 1000;
    // Starts at 7 so that the 0 expected below must have been written by a refused call.
    int32_t id = 7;
    uint32_t value = 0;
    char buffer[8];
    struct Case {
        const char *name;
        int32_t got;
        int32_t want;
    };
    // Several rows break two rules at once to fix which code wins. Bad pointers are reported
    // before the handle: a null text with a length answers -1 even for an unknown handle. An empty
    // state name wins over a missing function, 16001 before 16002. The limits are tried from both
    // sides where it matters: 20 bytes are refused and 19 accepted, and 2147483648 is one more
    // than the longest timer interval.
    const Case cases[] = {
        {"null text with a length, unknown handle", mv.mv_device_set_storage_dir(unknown, nullptr, 4), -1},
        {"null text with a length, open handle", mv.mv_state_on_state(handle, nullptr, 3, 1, mv_rec_text, 0), -1},
        {"unknown handle", mv.mv_device_setup(unknown), -3},
        {"handle 0", mv.mv_device_on_debug(0, mv_rec_debug, 0), -3},
        {"handle 0, text out", mv.mv_device_get_timezone(0, buffer, sizeof buffer), -3},
        {"null out-pointer", mv.mv_device_get_device_id(handle, nullptr), -1},
        {"null out-pointer before the handle", mv.mv_device_get_bench_id(unknown, nullptr), -1},
        {"fetch answer with a lying length", mv.mv_core_fetch_complete(1, nullptr, 5), -1},
        {"fetch id never issued", mv.mv_core_fetch_complete(987654321, "{}", 2), -1},
        {"timer without id pointer", mv.mv_timer_add(unknown, 0, 1, nullptr, 0, nullptr), -1},
        {"timer interval 0", mv.mv_timer_add(handle, 0, 1, mv_rec_timer, 0, &id), 17001},
        {"timer interval beyond 2^31-1 ms", mv.mv_timer_add(handle, 2147483648u, 1, mv_rec_timer, 0, &id), 17001},
        {"timer without function", mv.mv_timer_add(handle, 10, 1, nullptr, 0, &id), 17002},
        {"timer on unknown handle", mv.mv_timer_add(unknown, 10, 1, mv_rec_timer, 0, &id), -3},
        {"timer id unknown", mv.mv_timer_remove(handle, 4242), 17003},
        {"state name empty, no function", mv.mv_state_on_state(handle, nullptr, 0, 1, nullptr, 0), 16001},
        {"state name of 20 bytes", mv.mv_state_on_state(handle, "abcdefghijklmnopqrst", 20, 1, mv_rec_text, 0), 16005},
        {"state name of 19 bytes", mv.mv_state_on_state(handle, "abcdefghijklmnopqrs", 19, 1, mv_rec_text, 0), 0},
        {"state name not UTF-8 is only bytes", mv.mv_state_on_state(handle, "\xff\xfe", 2, 1, mv_rec_text, 0), 0},
        {"state without function", mv.mv_state_on_state(handle, "s", 1, 1, nullptr, 0), 16002},
        {"state period 0", mv.mv_state_on_state(handle, "s", 1, 0, mv_rec_text, 0), 16003},
        {"state provider without function", mv.mv_state_on_fetch(handle, nullptr, 0), 16002},
        {"async provider without function", mv.mv_state_on_fetch_async(handle, nullptr, 0), 16002},
        {"system info into one byte", mv.mv_device_get_system_info(handle, buffer, 1), -2},
        {"id getter on an open handle", mv.mv_device_get_device_id(handle, &value), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(id, 0) << "a refused timer leaves 0 in the id";

    // These two return a time and not a code, so an unknown handle gives -1 here, where other
    // calls answer -3.
    EXPECT_EQ(mv.mv_device_millis(unknown), -1);
    EXPECT_EQ(mv.mv_device_timestamp_ms(0), -1);
    // Close returns nothing to check; the test passes if handles without a device are simply
    // ignored.
    mv.mv_device_close(0);
    mv.mv_device_close(unknown);
}

} // namespace
