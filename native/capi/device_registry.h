// Process-wide table from device handle to device object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace mv {

class MorvaneDevice;

// Ids run 1, 2, 3...; when the counter wraps, it starts again at 1 (0 is never an id).
uint64_t next_registry_id(uint64_t& counter);

class DeviceRegistry {
 public:
  static DeviceRegistry& instance();

  uint64_t register_device(std::shared_ptr<MorvaneDevice> device);
  std::shared_ptr<MorvaneDevice> lookup(uint64_t handle);
  std::shared_ptr<MorvaneDevice> remove(uint64_t handle);
  // Empties the table and hands back every device that was still registered.
  std::vector<std::shared_ptr<MorvaneDevice>> take_all();

 private:
  DeviceRegistry() = default;

  std::mutex lock_;
  std::map<uint64_t, std::shared_ptr<MorvaneDevice>> devices_;
  uint64_t counter_ = 0;
};

}  // namespace mv
