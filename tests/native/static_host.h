// The C host over the library's objects linked into the test itself, so a test can reach the device
// object behind a handle as well as its exports.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "c_host.h"
#include "capi/device_registry.h"
#include "core/clock.h"
#include "core/device.h"
#include "manual_clock.h"

inline MvHost &static_host()
{
    static MvHost host = [] {
        MvHost h{};
#define MV_STATIC_MEMBER(name) h.name = &::name;
        MV_HOST_EXPORTS(MV_STATIC_MEMBER)
#undef MV_STATIC_MEMBER
        return h;
    }();
    return host;
}

inline std::shared_ptr<mv::MorvaneDevice> device_of(uint64_t handle)
{
    return mv::DeviceRegistry::instance().lookup(handle);
}

// A device on a manual clock, registered so that the exports reach it too. Closed at the end.
struct ClockedDevice {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<mv::MorvaneDevice> device = mv::MorvaneDevice::create(clock);
    uint64_t handle = mv::DeviceRegistry::instance().register_device(device);

    ~ClockedDevice() { static_host().mv_device_close(handle); }

    // Moves time on and lets the timer, housekeeping and watchdog threads look at the clock again.
    void advance(std::int64_t ms)
    {
        clock->advance(ms);
        device->wake_timers();
        device->wake_service_threads();
    }

    // True once the worker has run every task posted before this call.
    bool drain(int timeout_ms = 5000)
    {
        auto done = std::make_shared<std::promise<void>>();
        auto ran = done->get_future();
        device->post_task([done] { done->set_value(); });
        return ran.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
    }
};

// A clocked device with a recorder for its callbacks; the device is closed before the recorder goes,
// so no callback writes into a freed recorder.
struct RecordedDevice {
    MvHost &mv = static_host();
    MvRecorder *rec = mv_recorder_new(&mv);
    ClockedDevice dev;

    ~RecordedDevice()
    {
        mv.mv_device_close(dev.handle);
        mv_recorder_free(rec);
    }
};

// A callback that records its own name.
struct Tag {
    MvRecorder *rec;
    const char *name;
};

inline void record_tag(uintptr_t user)
{
    auto *tag = reinterpret_cast<Tag *>(user);
    mv_recorder_add(tag->rec, tag->name);
}

inline uintptr_t word(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}
