/*
 * Moves the state provider into the device's core and returns its result unchanged.
 */
#include "binding/src/state.h"

#include "binding/src/device.h"

int MvState::onFetch(MvCoreDevice::StateProvider provider)
{
    return _device.core().onFetch(std::move(provider));
}
