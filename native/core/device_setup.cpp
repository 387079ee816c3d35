#include "core/device.h"
#include "core/device_core.h"
#include "lan/pvt_gateway.h"

namespace mv {

namespace {

// The maker's name with a blank after each letter, then the build's tag.
constexpr const char *kBanner = "M o r v a n e ! (native-core 0.5.3)";

} // namespace

int32_t MorvaneDevice::setup()
{
    Core &c = *core_;
    bool expected = false;
    if (!c.started.compare_exchange_strong(expected, true))
        return 0;
    // Close is final: a set-up that meets it (or races it) finds a stopped device and starts nothing.
    // Clearing the stopping flag here would hide the stop from the threads close is joining.
    if (c.stopping.load())
        return 0;

    log("SYS", kBanner);
    set_sys_state(SysState::boot);
    report_progress("storage", 0);
    load_storage();
    load_identity();
    report_progress("storage", 20);
    choose_broker_mode();

    {
        // Close sets the stopping flag before it takes this lock to join: checked under it, no thread
        // starts that close would miss.
        std::lock_guard guard(c.thread_lock);
        if (c.stopping.load())
            return 0;
        start_thread(c.housekeeping_thread, &MorvaneDevice::housekeeping_loop);
        start_thread(c.watchdog_thread, &MorvaneDevice::watchdog_loop);
    }
    // The LAN gateway went online when it started; "loop" would hide that for the whole run.
    if (c.pvt_gateway && c.pvt_gateway->running()) {
        report_progress("done", 100);
        return 0;
    }
    set_sys_state(SysState::loop);

    report_progress("active", 40);
    bool provisioned;
    {
        std::lock_guard guard(c.lock);
        provisioned = c.identity.provisioned();
    }
    // Whatever the outcome, the network thread activates again while the identity is missing.
    if (!provisioned && !c.stopping.load())
        activate();
    report_progress("network", 60);
    {
        std::lock_guard guard(c.thread_lock);
        if (c.stopping.load())
            return 0;
        start_thread(c.network_thread, &MorvaneDevice::network_loop);
    }
    report_progress("done", 100);
    return 0;
}

} // namespace mv
