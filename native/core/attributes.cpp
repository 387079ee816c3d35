/*
 * Keeps a fixed table of named attributes and tells the application when a value has changed and
 * stayed the same for its debounce time. Setting a value only stores it and wakes the service
 * threads; sweep_attributes later compares it with the last reported value and posts the callback.
 * attributes_due_in tells how long until a sweep has work, so its cases must match those of the
 * sweep. The table is guarded by attribute_lock, and an attribute must be registered before its
 * value or debounce can be set. Events take a separate path and are published at once.
 */
#include <nlohmann/json.hpp>

#include <vector>

#include "core/device.h"
#include "connection/broker_choice.h"
#include "core/device_core.h"
#include "core/text_json.h"

namespace mv {

namespace {

// Counted in bytes, not characters: 19 pass and 20 give 14004.
constexpr size_t kMaxNameBytes = 19;

// The result points into the table, so the caller must hold attribute_lock while using it.
DeviceAttribute *find_attribute(std::array<DeviceAttribute, 20> &table, const std::string &name)
{
    for (auto &attribute : table) {
        if (attribute.in_use && attribute.name == name)
            return &attribute;
    }
    return nullptr;
}

uint32_t debounce_or_minimum(uint32_t ms)
{
    return ms < kMinAttributeDebounceMs ? kMinAttributeDebounceMs : ms;
}

} // namespace

std::string build_event_text(const std::string &name, const std::string &data)
{
    // dump() adds the quotes and escapes the name, so a quote inside it cannot break the JSON. It
    // throws if the name is not valid UTF-8.
    return "{\"name\":" + nlohmann::json(name).dump() + ",\"data\":" + json_embed_text(data) + "}";
}

bool MorvaneDevice::Event::report(const std::string &name, const std::string &data)
{
    return d_.publish(kSysTopicEvent, build_event_text(name, data), "", 0);
}

int32_t MorvaneDevice::register_attribute(const std::string &name, TwoTextCallback callback, uint32_t debounce)
{
    if (name.empty())
        return 14001;
    if (name.size() > kMaxNameBytes)
        return 14004;
    if (!callback)
        return 14002;
    Core &c = *core_;
    std::lock_guard guard(c.attribute_lock);
    // Registering a known name again replaces its callback and debounce but keeps its value and
    // any waiting candidate.
    DeviceAttribute *attribute = find_attribute(c.attributes, name);
    if (!attribute) {
        for (auto &slot : c.attributes) {
            if (!slot.in_use) {
                attribute = &slot;
                break;
            }
        }
        // All 20 slots are in use.
        if (!attribute)
            return 14003;
        attribute->name = name;
        attribute->in_use = true;
    }
    attribute->callback = std::move(callback);
    attribute->debounce = debounce_or_minimum(debounce);
    wake_service_threads();
    return 0;
}

int32_t MorvaneDevice::Event::on_attribute_change(const std::string &name, uint32_t debounce, TwoTextCallback callback)
{
    return d_.register_attribute(name, std::move(callback), debounce);
}

int32_t MorvaneDevice::Event::set_attribute(const std::string &name, const std::string &value)
{
    if (name.empty())
        return 14001;
    Core &c = d_.core();
    std::lock_guard guard(c.attribute_lock);
    DeviceAttribute *attribute = find_attribute(c.attributes, name);
    if (!attribute)
        return 14020;
    // Setting the same value again wakes nobody and does not restart a running debounce.
    if (attribute->value != value) {
        attribute->value = value;
        d_.wake_service_threads();
    }
    return 0;
}

int32_t MorvaneDevice::Event::set_debounce(const std::string &name, uint32_t debounce)
{
    if (name.empty())
        return 14001;
    Core &c = d_.core();
    std::lock_guard guard(c.attribute_lock);
    DeviceAttribute *attribute = find_attribute(c.attributes, name);
    if (!attribute)
        return 14020;
    attribute->debounce = debounce_or_minimum(debounce);
    d_.wake_service_threads();
    return 0;
}

// Gives the milliseconds until the earliest attribute needs a sweep, 0 for at once, or nothing
// when none is waiting.
std::optional<uint32_t> MorvaneDevice::attributes_due_in()
{
    Core &c = *core_;
    std::optional<uint32_t> due;
    const uint32_t now = uptime_ms();
    std::lock_guard guard(c.attribute_lock);
    for (const auto &a : c.attributes) {
        if (!a.in_use || !a.callback)
            continue;
        uint32_t in;
        if (a.value == a.reported) {
            if (!a.has_candidate)
                continue;
            in = 0; // a candidate to drop
        } else if (a.has_candidate && a.candidate == a.value) {
            // Unsigned subtraction stays right when the uptime wraps: from 4294967290 to 10 is 16
            // ms, so a debounce of 5000 leaves 4984.
            const uint32_t waited = now - a.candidate_since;
            in = waited >= a.debounce ? 0 : a.debounce - waited;
        } else {
            in = 0; // a new value to take as the candidate
        }
        if (!due || in < *due)
            due = in;
    }
    return due;
}

void MorvaneDevice::sweep_attributes()
{
    Core &c = *core_;
    struct Change {
        TwoTextCallback callback;
        std::string now, before;
    };
    // Changes are collected under the lock and posted after it is released.
    std::vector<Change> changes;
    {
        const uint32_t now = uptime_ms();
        std::lock_guard guard(c.attribute_lock);
        for (auto &a : c.attributes) {
            if (!a.in_use || !a.callback)
                continue;
            // The value went back to what was last reported, so the pending change is dropped
            // without a callback.
            if (a.value == a.reported) {
                a.has_candidate = false;
                a.candidate.clear();
            } else if (a.has_candidate && a.candidate == a.value) {
                if (static_cast<uint32_t>(now - a.candidate_since) >= a.debounce) {
                    // The old reported value must be copied before the next line overwrites it.
                    changes.push_back({a.callback, a.value, a.reported});
                    a.reported = a.value;
                    a.has_candidate = false;
                    a.candidate.clear();
                }
            } else {
                // A new value starts the wait again. With "1" reported, "2" becomes the candidate
                // in one sweep and is reported by a later one; if "3" arrives in between, its own
                // wait starts from zero.
                a.candidate = a.value;
                a.has_candidate = true;
                a.candidate_since = now;
            }
        }
    }
    for (auto &change : changes) {
        post_task([change] { change.callback(change.now, change.before); });
    }
}

} // namespace mv
