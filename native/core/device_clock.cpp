// The device's wall clock and its time answers; the clock keeps its own leaf lock.
#include "core/device.h"
#include "core/device_core.h"

namespace mv {

int64_t MorvaneDevice::now_ms() const
{
    return core_->clock.now_ms();
}

void MorvaneDevice::apply_time(uint32_t request_uptime, const std::string &stamp, const std::string &milli)
{
    if (core_->clock.apply_time(request_uptime, stamp, milli))
        log("NTP", "time synchronized");
}

std::string MorvaneDevice::time_string(const std::string &format) const
{
    return core_->clock.time_string(format);
}

} // namespace mv
