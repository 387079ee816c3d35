// The C host over the library's objects linked into the test itself, so a test can reach the device
// object behind a handle as well as its exports.
#pragma once

#include <memory>

#include "c_host.h"
#include "capi/device_registry.h"
#include "core/clock.h"
#include "core/device.h"

inline MvHost& static_host() {
  static MvHost host = [] {
    MvHost h{};
#define MV_STATIC_MEMBER(name) h.name = &::name;
    MV_HOST_EXPORTS(MV_STATIC_MEMBER)
#undef MV_STATIC_MEMBER
    return h;
  }();
  return host;
}

inline std::shared_ptr<mv::MorvaneDevice> device_of(uint64_t handle) {
  return mv::DeviceRegistry::instance().lookup(handle);
}

// Time moves only when the test says so.
struct ManualClock final : mv::ClockSource {
  std::atomic<std::int64_t> steady{1'000'000};
  std::atomic<std::int64_t> system{1'600'000'000'000};
  std::int64_t steady_ms() const override { return steady; }
  std::int64_t system_ms() const override { return system; }
  void advance(std::int64_t ms) {
    steady += ms;
    system += ms;
  }
};
