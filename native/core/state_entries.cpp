/*
 * Keeps the application's state provider and a fixed table of named states that are polled
 * periodically. add_state fills a slot and wakes the service threads; the watchdog loop then sees
 * states_in_use() and calls poll_states(), which posts the callbacks that are due. The provider is
 * guarded by the core lock and the table by state_lock, and both are copied out so that
 * application code runs with neither held.
 */
#include <nlohmann/json.hpp>
#include <vector>

#include "core/device.h"
#include "connection/broker_choice.h"
#include "core/device_core.h"

namespace mv {

namespace {

constexpr size_t kMaxNameBytes = 19;

} // namespace

int32_t MorvaneDevice::set_state_provider(StateProvider provider)
{
    if (!provider)
        return 16002;
    std::lock_guard guard(core_->lock);
    core_->on_fetch = std::move(provider);
    return 0;
}

std::string MorvaneDevice::state_json()
{
    // Copied under the lock and called after it, because a provider may block until the
    // application answers.
    StateProvider provider;
    {
        std::lock_guard guard(core_->lock);
        provider = core_->on_fetch;
    }
    if (!provider)
        return "{}";
    try {
        // Exceptions are off for the parse, so malformed text gives a discarded value, which fails
        // the object test like an array or a number does.
        auto value = nlohmann::json::parse(provider(), nullptr, false);
        if (!value.is_object())
            return "{}";
        return value.dump();
    } catch (...) {
        // A state that cannot be written again (text that is not UTF-8) reads as empty.
        return "{}";
    }
}

int32_t MorvaneDevice::add_state(const std::string &name, uint32_t period_s, TextCallback callback)
{
    if (name.empty())
        return 16001;
    // The limit counts bytes, not characters: ten two-byte letters make 20 and are refused.
    if (name.size() > kMaxNameBytes)
        return 16005;
    if (!callback)
        return 16002;
    if (period_s == 0)
        return 16003;
    Core &c = *core_;
    const uint32_t now = uptime_ms();
    std::lock_guard guard(c.state_lock);
    StateFetchEntry *target = nullptr;
    for (auto &entry : c.state_entries) {
        if (entry.used && entry.name == name) {
            target = &entry;
            break;
        }
    }
    // A free slot is taken only after the whole table was searched for the name, so registering a
    // name again replaces its entry, even in a full table.
    if (!target) {
        for (auto &entry : c.state_entries) {
            if (!entry.used) {
                target = &entry;
                break;
            }
        }
    }
    if (!target)
        return 16004;
    target->name = name;
    target->period = period_s;
    target->callback = std::move(callback);
    // Counting starts at the registration, so the first callback comes after a full period.
    target->last_poll = now;
    target->used = true;
    // The watchdog may be asleep without a limit while no state is in use; this makes it look
    // again.
    wake_service_threads();
    return 0;
}

bool MorvaneDevice::states_in_use()
{
    std::lock_guard guard(core_->state_lock);
    for (const auto &entry : core_->state_entries) {
        if (entry.used && entry.callback)
            return true;
    }
    return false;
}

// The report has the form of an event: {"name":N,"data":D}.
bool MorvaneDevice::report_state(const std::string &name, const std::string &data)
{
    return publish(kSysTopicState, build_event_text(name, data), "", 0);
}

void MorvaneDevice::poll_states()
{
    Core &c = *core_;
    std::vector<std::pair<std::string, TextCallback>> due;
    {
        const uint32_t now = uptime_ms();
        std::lock_guard guard(c.state_lock);
        for (auto &entry : c.state_entries) {
            if (!entry.used || !entry.callback)
                continue;
            // The 32-bit subtraction stays right when the uptime wraps: from 4294967000 to 704 is
            // 1000 ms, so a one-second period is due.
            if (static_cast<uint64_t>(static_cast<uint32_t>(now - entry.last_poll)) < entry.period * 1000)
                continue;
            // Set to now, not to the planned moment: periods missed during a delay are not made
            // up.
            entry.last_poll = now;
            due.emplace_back(entry.name, entry.callback);
        }
    }
    // A named pair, not a structured binding: clang 14 (the fuzz build) cannot capture bindings.
    for (auto &entry : due) {
        // The task owns copies of the name and the callback, so the slot may be replaced before it
        // runs.
        post_task([name = entry.first, callback = entry.second] { callback(name); });
    }
}

} // namespace mv
