#include "capi/fetch_registry.h"

#include <atomic>

#include "core/state_fetch.h"

namespace mv {

namespace {

// Lives, like the device registry, until the library is unloaded.
std::atomic<FetchRegistry *> the_registry{nullptr};

} // namespace

FetchRegistry &FetchRegistry::instance()
{
    return first_use_instance(the_registry, [] { return new FetchRegistry; });
}

void FetchRegistry::release_instance()
{
    delete the_registry.exchange(nullptr);
}

} // namespace mv
