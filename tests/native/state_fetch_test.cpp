// The state fetch: the library's thread asks the application and waits for its answer.
#include "core/state_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "core/device_core.h"
#include "static_host.h"

namespace {

constexpr int kWaitMs = 5000;

// The shared pointer is taken while the handle is open and keeps the device object alive after the
// handle is closed, which lets a test query a closed device.
struct StateFetch : ::testing::Test {
    MvHost &mv = static_host();
    uint64_t handle = mv.mv_device_new();
    std::shared_ptr<mv::MorvaneDevice> device = device_of(handle);

    // In the close test the handle has already been closed by then, so this is a second close of
    // the same handle.
    void TearDown() override { mv.mv_device_close(handle); }
};

// A synchronous provider scripted by its two answers.
struct SyncScript {
    std::string text;
    int32_t first;  // answer to the size query
    int32_t second; // answer to the second call (written text when the buffer fits)
    int calls = 0;
};

// Follows the two-call convention: a null buffer asks for the size, the next call fills the
// buffer. Both count in calls, which lets the test see whether the second one was made.
int32_t scripted_provider(uintptr_t user, char *buffer, size_t capacity)
{
    auto *s = reinterpret_cast<SyncScript *>(user);
    ++s->calls;
    if (!buffer)
        return s->first;
    // The text is copied only when it fits with its terminator, but the scripted second answer is
    // returned either way, so a case can report a length that differs from the text.
    if (capacity > s->text.size())
        std::memcpy(buffer, s->text.c_str(), s->text.size() + 1);
    return s->second;
}

TEST_F(StateFetch, SynchronousProviderAnswersAsTextOutReversed)
{
    struct Case {
        const char *name;
        SyncScript script;
        std::string state;
        int calls;
    };
    // The first text is 29 bytes long and comes back reparsed, without its spaces and with a
    // before mode. A negative size stops after one call. The other rows make both calls and then
    // fall back to {}, because the lengths disagree (12 against 11) or the text is not a valid
    // JSON object.
    std::vector<Case> cases = {
        {"object with spaces, compacted and sorted",
         {R"({ "mode" : "player", "a": 1 })", 29, 29},
         R"({"a":1,"mode":"player"})",
         2},
        {"negative size: no second call", {"{}", -1, 0}, "{}", 1},
        {"second length differs", {R"({"mode":"x"})", 12, 11}, "{}", 2},
        {"array", {"[1,2]", 5, 5}, "{}", 2},
        {"JSON null", {"null", 4, 4}, "{}", 2},
        {"empty text", {"", 0, 0}, "{}", 2},
        {"not JSON", {"mode=x", 6, 6}, "{}", 2},
        {"invalid UTF-8", {"{\"m\":\"\xff\"}", 9, 9}, "{}", 2},
    };
    for (auto &c : cases) {
        // Registering again replaces the provider of the previous row. The script is passed by
        // address, so the loop must go by reference for the call count to land in the row that is
        // checked.
        ASSERT_EQ(mv.mv_state_on_fetch(handle, scripted_provider, reinterpret_cast<uintptr_t>(&c.script)), 0);
        EXPECT_EQ(device->state_json(), c.state) << c.name;
        EXPECT_EQ(c.script.calls, c.calls) << c.name;
    }
}

TEST_F(StateFetch, WithoutProviderTheStateIsEmpty)
{
    EXPECT_EQ(device->state_json(), "{}");
    SyncScript kept{R"({"k":1})", 7, 7};
    ASSERT_EQ(mv.mv_state_on_fetch(handle, scripted_provider, reinterpret_cast<uintptr_t>(&kept)), 0);
    // A null provider is refused with 16002 and does not act as a way to unregister.
    EXPECT_EQ(mv.mv_state_on_fetch(handle, nullptr, 0), 16002);
    EXPECT_EQ(device->state_json(), R"({"k":1})") << "a refused registration keeps the provider";
}

TEST_F(StateFetch, AsynchronousAnswerComesFromAnotherThread)
{
    MvFetchAnswerer *answerer = mv_answerer_start(&mv, R"({"mode":"player"})");
    ASSERT_EQ(mv.mv_state_on_fetch_async(handle, mv_answerer_fetch, reinterpret_cast<uintptr_t>(answerer)), 0);
    EXPECT_EQ(device->state_json(), R"({"mode":"player"})");
    EXPECT_EQ(device->state_json(), R"({"mode":"player"})") << "each fetch gets its own id";
    mv_answerer_stop(answerer);
}

TEST_F(StateFetch, EmptyAnswerIsKeptAndLateAnswersAreRefused)
{
    MvFetchAnswerer *answerer = mv_answerer_start(&mv, nullptr);
    // Holding the answerer leaves the fetch pending, so the test can complete it by hand from this
    // thread.
    mv_answerer_hold(answerer, 1);
    auto waiter = std::async(std::launch::async, [&] {
        // Calls the fetch directly instead of going through state_json, so the raw answer is
        // visible.
        return mv::fetch_state_async(device->core().fetch_waiters, mv_answerer_fetch,
                                     reinterpret_cast<uintptr_t>(answerer));
    });
    // The id exists only once the provider has been asked, so it must not be read before this wait
    // succeeds.
    ASSERT_TRUE(mv_answerer_wait_asked(answerer, 1, kWaitMs));
    const uint64_t id = mv_answerer_last_id(answerer);
    // A null text of length 0 is a valid answer and returns 0. It ends the wait, after which the
    // same id is refused with -1.
    EXPECT_EQ(mv.mv_core_fetch_complete(id, nullptr, 0), 0);
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), "") << "an empty answer is not replaced by {}";
    EXPECT_EQ(mv.mv_core_fetch_complete(id, "{}", 2), -1) << "a finished fetch takes no further answer";
    mv_answerer_hold(answerer, 0);
    mv_answerer_stop(answerer);
}

TEST_F(StateFetch, CloseEndsAFetchThatIsNeverAnswered)
{
    MvFetchAnswerer *answerer = mv_answerer_start(&mv, R"({"late":true})");
    mv_answerer_hold(answerer, 1);
    ASSERT_EQ(mv.mv_state_on_fetch_async(handle, mv_answerer_fetch, reinterpret_cast<uintptr_t>(answerer)), 0);
    // The lambda holds its own shared pointer, so the device object stays valid in state_json
    // while another thread closes the handle.
    auto waiter = std::async(std::launch::async, [d = device] { return d->state_json(); });
    ASSERT_TRUE(mv_answerer_wait_asked(answerer, 1, kWaitMs));

    // Close runs on its own thread so that its time can be bounded. It starts only after the
    // provider was asked, which makes sure a fetch is really waiting when the device closes.
    auto closer = std::async(std::launch::async, [&] { mv.mv_device_close(handle); });
    ASSERT_EQ(closer.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready) << "close hangs";
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), "{}");

    // A fetch asked of a closed device does not wait at all.
    EXPECT_EQ(device->state_json(), "{}");
    mv_answerer_hold(answerer, 0);
    mv_answerer_stop(answerer);
}

} // namespace
