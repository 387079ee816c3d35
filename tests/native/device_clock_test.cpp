// The clock family of a device whose time the test moves.
#include <gtest/gtest.h>

#include "capi/device_registry.h"
#include "core/device.h"
#include "static_host.h"

namespace {

constexpr int kWaitMs = 5000;
constexpr int64_t kWrap = int64_t(1) << 32;

// The device reads its time from source, which moves when the test advances it, so the expected
// values are exact. Members are built in declaration order: source has to come before device, and
// device before handle.
struct DeviceClock : ::testing::Test {
    MvHost &mv = static_host();
    std::shared_ptr<ManualClock> source = std::make_shared<ManualClock>();
    std::shared_ptr<mv::MorvaneDevice> device = mv::MorvaneDevice::create(source);
    uint64_t handle = mv::DeviceRegistry::instance().register_device(device);
    MvRecorder *rec = mv_recorder_new(&mv);

    // The recorder is freed last because the debug callback was given its address.
    void TearDown() override
    {
        mv.mv_device_close(handle);
        device.reset();
        mv_recorder_free(rec);
    }
};

TEST_F(DeviceClock, UptimeAndWallClockAcrossTheWrap)
{
    EXPECT_EQ(mv.mv_device_millis(handle), 0);
    EXPECT_EQ(mv.mv_device_timestamp_ms(handle), 1'600'000'000'000) << "unsynchronised: the system clock";
    EXPECT_EQ(mv.mv_device_timestamp(handle), 1'600'000'000);

    ASSERT_EQ(mv.mv_device_on_debug(handle, mv_rec_debug, reinterpret_cast<uintptr_t>(rec)), 0);
    source->advance(1000);
    const uint32_t sent = uint32_t(mv.mv_device_millis(handle));
    source->advance(200);
    // Sent at 1000 and answered at 1200, the round trip is 200 ms. Half of it, 100, and the extra
    // 5 are added to 1700000000 seconds, which gives 1700000000105.
    device->apply_time(sent, "1700000000", "5");
    ASSERT_TRUE(mv_recorder_wait(rec, 1, kWaitMs));
    char line[256];
    ASSERT_TRUE(mv_recorder_line(rec, 0, line, sizeof line));
    EXPECT_STREQ(line, "debug NTP time synchronized");
    EXPECT_EQ(mv.mv_device_timestamp_ms(handle), 1700000000105);

    // The clock stands at 1200, so this subtraction wraps in uint32_t, but the answer still counts
    // as 5002 ms old.
    device->apply_time(uint32_t(mv.mv_device_millis(handle)) - 5002, "1800000000000", "");
    EXPECT_EQ(mv.mv_device_timestamp_ms(handle), 1700000000105) << "a late answer is ignored";

    // From 1200 this stops 100 ms short of the wrap, and the next 300 ms carry the counter through
    // zero to 200.
    source->advance(kWrap - 1300);
    const int64_t before = mv.mv_device_millis(handle);
    const int64_t wall_before = mv.mv_device_timestamp_ms(handle);
    EXPECT_EQ(before, kWrap - 100);
    source->advance(300);
    EXPECT_EQ(mv.mv_device_millis(handle), 200);
    EXPECT_EQ(mv.mv_device_mill_elapsed(handle, uint32_t(before)), 300);
    EXPECT_EQ(mv.mv_device_timestamp_ms(handle), wall_before + 300) << "the wall clock never steps back at the wrap";
    EXPECT_EQ(mv_recorder_count(rec), 1u) << "only the accepted answer is logged";
}

} // namespace
