// Feeds one input, as a message from the broker, to the device's router: the first byte picks the topic
// (order, config, time, update, an unknown one, or an order over the packet limit of which only the head
// was kept), the rest is the payload. The device is provisioned but offline, so its answers go nowhere;
// the order, system, config and time handlers run in full.
#include "core/device.h"
#include "core/device_core.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

mv::MorvaneDevice &device()
{
    static std::shared_ptr<mv::MorvaneDevice> dev = [] {
        auto d = mv::MorvaneDevice::create();
        const std::string folder =
            std::filesystem::temp_directory_path() / ("gp-fuzz-messages-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        d->set_storage_dir(folder);
        std::lock_guard guard(d->core().lock);
        d->core().identity.product_key = "pk";
        d->core().identity.device_key = "dk";
        d->core().identity.device_id = 7;
        return d;
    }();
    return *dev;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    static const char *const kTopics[] = {"thing/pk/dk/order/server", "thing/pk/dk/config/server",
                                          "thing/pk/dk/ntp/server",   "thing/pk/dk/ota/server",
                                          "thing/pk/dk/api/server",   "thing/pk/dk/nothing"};
    const std::string payload(reinterpret_cast<const char *>(data) + 1, size - 1);
    const unsigned pick = data[0] % 8;
    mv::MorvaneDevice &dev = device();
    if (pick < 6) {
        dev.route_message(kTopics[pick], payload);
    } else {
        dev.route_oversized(kTopics[pick - 6], payload, (1u << 20) + payload.size());
    }
    return 0;
}
