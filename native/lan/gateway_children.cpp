#include "core/device.h"
#include "core/device_core.h"

namespace mv {

bool MorvaneDevice::gateway_installed()
{
    std::lock_guard guard(core_->gateway_lock);
    return core_->gateway_installed;
}

// Recomputes each child's online flag from its last-active time and the offline time-out.
void MorvaneDevice::check_children_online()
{
    Core &c = *core_;
    const uint32_t now = uptime_ms();
    std::lock_guard guard(c.gateway_lock);
    for (auto &child : c.children) {
        const uint64_t limit = static_cast<uint64_t>(c.offline_timeout_s) * 1000;
        child.online = child.active > 0 && static_cast<uint32_t>(now - static_cast<uint32_t>(child.active)) <= limit;
    }
}

} // namespace mv
