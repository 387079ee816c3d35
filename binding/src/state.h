#pragma once
// The application's state, asked for by the library (the online announcement, the "state" order).
#include "binding/src/native_device.h"

class MorvaneDevice;

class MvState {
public:
    explicit MvState(MorvaneDevice &device) : _device(device) {}
    // provider() answers each fetch with a map, sent back as JSON; it must return at once.
    int onFetch(MvCoreDevice::StateProvider provider);

private:
    MorvaneDevice &_device;
};
