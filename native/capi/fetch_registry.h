// Process-wide table of the asynchronous state fetches that wait for the application's answer.
#pragma once

#include <cstdint>
#include <memory>

#include "capi/handle_table.h"

namespace mv {

struct AsyncFetch;

class FetchRegistry {
public:
    static FetchRegistry &instance();
    // At unload, once no device is left to wait: every pending fetch is released.
    static void release_instance();

    uint64_t add(std::shared_ptr<AsyncFetch> fetch) { return fetches_.add(std::move(fetch)); }
    std::shared_ptr<AsyncFetch> find(uint64_t id) { return fetches_.find(id); }
    void remove(uint64_t id) { fetches_.remove(id); }

private:
    FetchRegistry() = default;

    HandleTable<AsyncFetch> fetches_;
};

} // namespace mv
