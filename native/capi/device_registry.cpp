#include "capi/device_registry.h"

#include <atomic>

#include "capi/fetch_registry.h"
#include "core/device.h"

namespace mv {

uint64_t next_registry_id(uint64_t& counter) {
  ++counter;
  if (counter == 0) counter = 1;
  return counter;
}

namespace {

// Created on first use and never destroyed while the library is loaded: threads of devices may
// still use it while the process's static objects go away.
std::atomic<DeviceRegistry*> the_registry{nullptr};

}  // namespace

DeviceRegistry& DeviceRegistry::instance() {
  DeviceRegistry* registry = the_registry.load();
  if (registry) return *registry;
  auto* created = new DeviceRegistry;
  if (the_registry.compare_exchange_strong(registry, created)) return *created;
  delete created;
  return *registry;
}

// Devices the host never closed still run threads whose code lives in this library: stop them
// before the library is unloaded (or the process ends), then let the table go with the library.
__attribute__((destructor)) static void close_remaining_devices() {
  DeviceRegistry* registry = the_registry.exchange(nullptr);
  if (registry) {
    for (auto& device : registry->take_all()) {
      try {
        device->close();
      } catch (...) {
      }
    }
    delete registry;
  }
  FetchRegistry::release_instance();
}

uint64_t DeviceRegistry::register_device(std::shared_ptr<MorvaneDevice> device) {
  std::lock_guard guard(lock_);
  uint64_t id = next_registry_id(counter_);
  devices_[id] = std::move(device);
  return id;
}

std::shared_ptr<MorvaneDevice> DeviceRegistry::lookup(uint64_t handle) {
  std::lock_guard guard(lock_);
  auto it = devices_.find(handle);
  return it == devices_.end() ? nullptr : it->second;
}

std::shared_ptr<MorvaneDevice> DeviceRegistry::remove(uint64_t handle) {
  std::lock_guard guard(lock_);
  auto it = devices_.find(handle);
  if (it == devices_.end()) return nullptr;
  auto device = std::move(it->second);
  devices_.erase(it);
  return device;
}

std::vector<std::shared_ptr<MorvaneDevice>> DeviceRegistry::take_all() {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<MorvaneDevice>> all;
  for (auto& entry : devices_) all.push_back(std::move(entry.second));
  devices_.clear();
  return all;
}

}  // namespace mv
