// Process-wide table of the asynchronous state fetches that wait for the application's answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace mv {

struct AsyncFetch;

class FetchRegistry {
 public:
  static FetchRegistry& instance();
  // At unload, once no device is left to wait: every pending fetch is released.
  static void release_instance();

  uint64_t add(std::shared_ptr<AsyncFetch> fetch);
  std::shared_ptr<AsyncFetch> find(uint64_t id);
  void remove(uint64_t id);

 private:
  FetchRegistry() = default;

  std::mutex lock_;
  std::map<uint64_t, std::shared_ptr<AsyncFetch>> fetches_;
  uint64_t counter_ = 0;
};

}  // namespace mv
