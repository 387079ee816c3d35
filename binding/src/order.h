#pragma once
// Orders the library hands to the application.
#include "binding/src/native_device.h"

class MorvaneDevice;

class MvOrder {
public:
    explicit MvOrder(MorvaneDevice &device) : _device(device) {}
    // callback(mid, payload): payload null for an empty text, else decoded as decodeJsonValue does.
    int onOrder(MvCoreDevice::OrderCallback callback);

private:
    MorvaneDevice &_device;
};
