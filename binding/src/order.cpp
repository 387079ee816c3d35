/*
 * Both registrations move their callback into the device's core and return its int unchanged.
 */
#include "binding/src/order.h"

#include "binding/src/device.h"

int MvOrder::onOrder(MvCoreDevice::OrderCallback callback)
{
    return _device.core().onOrder(std::move(callback));
}

int MvOrder::onOrderText(MvCoreDevice::TextPair callback)
{
    return _device.core().onOrderText(std::move(callback));
}
