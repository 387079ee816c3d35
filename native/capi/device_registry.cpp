#include "capi/device_registry.h"

#include <atomic>

#include "capi/fetch_registry.h"
#include "core/device.h"

namespace mv {

namespace {

// Created on first use and never destroyed while the library is loaded: threads of devices may
// still use it while the process's static objects go away.
std::atomic<DeviceRegistry *> the_registry{nullptr};

} // namespace

DeviceRegistry &DeviceRegistry::instance()
{
    return first_use_instance(the_registry, [] { return new DeviceRegistry; });
}

// Devices the host never closed still run threads whose code lives in this library: stop them
// before the library is unloaded (or the process ends), then let the table go with the library.
__attribute__((destructor)) static void close_remaining_devices()
{
    DeviceRegistry *registry = the_registry.exchange(nullptr);
    if (registry) {
        for (auto &device : registry->take_all()) {
            try {
                device->close();
            } catch (...) {
            }
        }
        delete registry;
    }
    FetchRegistry::release_instance();
}

} // namespace mv
