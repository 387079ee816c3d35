// The worker: one first-in-first-out queue that runs every callback of a device, one at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "static_host.h"

namespace {

TEST(Worker, RunsTasksOneAtATimeInEachProducersOrder)
{
    auto device = mv::MorvaneDevice::create();
    constexpr int kProducers = 4, kTasks = 300;
    // Number of tasks running at this moment. fetch_add returns the value before the addition, so
    // anything but 0 means another task was already inside.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // Needs no lock: the test thread reads it after close() has joined the worker.
    std::vector<std::vector<int>> seen(kProducers); // written only on the worker
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kTasks; ++i) {
                // p and i are copied because the task may run after the loop has moved on or the
                // producer has ended.
                device->post_task([&, p, i] {
                    if (inside.fetch_add(1) != 0)
                        overlapped = true;
                    seen[p].push_back(i);
                    inside.fetch_sub(1);
                });
            }
        });
    }
    // Producers finish before close(), because a task posted after close is dropped and the counts
    // would fall short of 300.
    for (auto &t : producers)
        t.join();
    device->close(); // runs everything queued, then joins the worker

    EXPECT_FALSE(overlapped);
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), size_t(kTasks)) << "producer " << p;
        for (int i = 0; i < kTasks; ++i)
            ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
}

TEST(Worker, ARaisingTaskDoesNotStopLaterOnesAndCloseDropsNewOnes)
{
    auto device = mv::MorvaneDevice::create();
    std::vector<int> ran;
    // The exception has to be caught on the worker; if it escaped the thread, the whole process
    // would terminate.
    device->post_task([] { throw std::runtime_error("callback failed"); });
    device->post_task([&] { ran.push_back(1); });
    device->post_task([&] { ran.push_back(2); });
    device->close();
    EXPECT_EQ(ran, (std::vector<int>{1, 2})) << "queued before close: all run";
    device->post_task([&] { ran.push_back(3); });
    device->close();
    EXPECT_EQ(ran, (std::vector<int>{1, 2})) << "posted after close: never runs";
}

TEST(Worker, DebugWindowStartsClosed)
{
    MvHost &mv = static_host();
    uint64_t handle = mv.mv_device_new();
    // A live device with no window open answers 0, while a closed handle answers -3, so callers
    // can tell the two apart.
    EXPECT_EQ(mv.mv_device_debug_remaining(handle), 0);
    mv.mv_device_close(handle);
    EXPECT_EQ(mv.mv_device_debug_remaining(handle), -3);
}

} // namespace
