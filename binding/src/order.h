#pragma once
// Orders the library hands to the application.
#include "binding/src/native_device.h"

class MorvaneDevice;

class MvOrder {
public:
    explicit MvOrder(MorvaneDevice &device) : _device(device) {}
    // callback(mid, payload): payload null for an empty text, else decoded as decodeJsonValue does.
    int onOrder(MvCoreDevice::OrderCallback callback);
    // callback(mid, payload text): for callers that keep the members of an order in their order.
    int onOrderText(MvCoreDevice::TextPair callback);

private:
    MorvaneDevice &_device;
};
