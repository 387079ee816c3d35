// Process-wide table from device handle to device object.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "capi/handle_table.h"

namespace mv {

class MorvaneDevice;

class DeviceRegistry {
public:
    static DeviceRegistry &instance();

    uint64_t register_device(std::shared_ptr<MorvaneDevice> device) { return devices_.add(std::move(device)); }
    std::shared_ptr<MorvaneDevice> lookup(uint64_t handle) { return devices_.find(handle); }
    std::shared_ptr<MorvaneDevice> remove(uint64_t handle) { return devices_.remove(handle); }
    // Empties the table and hands back every device that was still registered.
    std::vector<std::shared_ptr<MorvaneDevice>> take_all() { return devices_.take_all(); }

private:
    DeviceRegistry() = default;

    HandleTable<MorvaneDevice> devices_;
};

} // namespace mv
