#include "capi/fetch_registry.h"

#include <atomic>

#include "capi/device_registry.h"
#include "core/state_fetch.h"

namespace mv {

namespace {

// Lives, like the device registry, until the library is unloaded.
std::atomic<FetchRegistry*> the_registry{nullptr};

}  // namespace

FetchRegistry& FetchRegistry::instance() {
  FetchRegistry* registry = the_registry.load();
  if (registry) return *registry;
  auto* created = new FetchRegistry;
  if (the_registry.compare_exchange_strong(registry, created)) return *created;
  delete created;
  return *registry;
}

void FetchRegistry::release_instance() { delete the_registry.exchange(nullptr); }

uint64_t FetchRegistry::add(std::shared_ptr<AsyncFetch> fetch) {
  std::lock_guard guard(lock_);
  uint64_t id = next_registry_id(counter_);
  fetches_[id] = std::move(fetch);
  return id;
}

std::shared_ptr<AsyncFetch> FetchRegistry::find(uint64_t id) {
  std::lock_guard guard(lock_);
  auto it = fetches_.find(id);
  return it == fetches_.end() ? nullptr : it->second;
}

void FetchRegistry::remove(uint64_t id) {
  std::lock_guard guard(lock_);
  fetches_.erase(id);
}

}  // namespace mv
