/*
 * Stores and answers configuration values along two roads. The application declares items with
 * add, which has to come before save and read accept their keys. Remote commands go through
 * config_read_command and config_write_command, which also reach the storage's system values by
 * the names of a fixed table. Successful writes on both roads end in notify_config, which queues
 * the listener, if one is set, as a task. config_lock guards the item list, and the device lock
 * guards the listener.
 */
#include "core/config_store.h"

#include <algorithm>

#include "core/device.h"
#include "core/device_core.h"
#include "core/device_storage.h"
#include "core/text_json.h"
#include "lan/pvt_gateway.h"

namespace mv {

namespace {

constexpr std::string_view kDeviceGroup = "device";
constexpr std::string_view kFetch = "fetch";

// Takes the storage key, not the cloud's name: the row "user" is tested as "user_info".
bool is_credential_key(std::string_view key)
{
    return key == "user_info" || key == "broker_info";
}

} // namespace

// Names and keys cross over: the name "gateway" leads to the key "gateway_info", while
// "gateway_id" leads to "gateway".
ConfigKeyTable::ConfigKeyTable()
    : rows_{{"pvt", "pvt", "mode"},
            {"host", "host", ""},
            {"network", "network_type", "network"},
            {"wifi_ip", "wifi_ip", "network"},
            {"timezone", "timezone", ""},
            {"gateway_id", "gateway", ""},
            {"master_id", "master", ""},
            {"user", "user_info", "mode"},
            {"ether_ip", "ether_ip", "network"},
            {"brand", "brand_name", ""},
            {"wifi", "wifi", "network"},
            {"gateway", "gateway_info", "mode"},
            {"broker", "broker_info", "mode"}}
{}

const ConfigKeyTable &ConfigKeyTable::instance()
{
    static const ConfigKeyTable table;
    return table;
}

const ConfigKeyRow *ConfigKeyTable::find(std::string_view name) const
{
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const ConfigKeyRow &row) { return row.name == name; });
    return it == rows_.end() ? nullptr : &*it;
}

std::string redact_credentials(const std::string &value)
{
    json object = parse_json_object(value);
    // Erasing by key throws on a value that is no object, so this test comes first; on an object
    // an absent member is passed over.
    if (!object.is_object())
        return {};
    object.erase("secret");
    object.erase("password");
    return json_compact(object);
}

// Returns a copy, so that clear can walk it while its calls to save take config_lock again.
std::vector<ConfigItem> MorvaneDevice::Config::items()
{
    std::lock_guard guard(d_.core().config_lock);
    return d_.core().config_items;
}

bool MorvaneDevice::Config::declared(const std::string &key)
{
    std::lock_guard guard(d_.core().config_lock);
    const auto &list = d_.core().config_items;
    return std::any_of(list.begin(), list.end(), [&](const ConfigItem &item) { return item.key == key; });
}

int32_t MorvaneDevice::Config::add(const std::string &key, bool hidden, const std::string &alias)
{
    if (key.empty())
        return kConfigEmptyKey;
    if (key.size() > kMaxConfigKeyBytes || alias.size() > kMaxConfigAliasBytes)
        return kConfigTooLong;
    // Names of system rows are refused, so a cloud write without a group can mean only one target.
    if (ConfigKeyTable::instance().find(key))
        return kConfigReservedKey;
    // Held from the duplicate test to the push_back, so two callers cannot both add one key. A
    // repeated key gives 0 even when the table is full, as that test comes first.
    std::lock_guard guard(d_.core().config_lock);
    auto &list = d_.core().config_items;
    // A second declaration keeps the first one's flag and alias.
    if (std::any_of(list.begin(), list.end(), [&](const ConfigItem &item) { return item.key == key; }))
        return 0;
    if (list.size() >= kMaxConfigItems)
        return kConfigTableFull;
    list.push_back(ConfigItem{key, hidden, alias});
    return 0;
}

std::string MorvaneDevice::Config::read(const std::string &key, const std::string &fallback)
{
    if (key.empty() || !declared(key))
        return fallback;
    std::shared_ptr<DeviceStorage> storage = d_.storage();
    std::string value;
    // An empty value counts as none, which is how an item reads as its fallback after reset.
    if (!storage || !storage->find_device(key, value) || value.empty())
        return fallback;
    return value;
}

int32_t MorvaneDevice::Config::save(const std::string &key, const std::string &value)
{
    if (key.empty())
        return kConfigEmptyKey;
    if (!declared(key))
        return kConfigUnknownKey;
    std::shared_ptr<DeviceStorage> storage = d_.storage();
    if (!storage || !storage->set_device(key, value))
        return kConfigStorageFailed;
    d_.notify_config(key, value);
    return 0;
}

int32_t MorvaneDevice::Config::reset(const std::string &key)
{
    return save(key, std::string());
}

// Stops at the first failure: items before it stay reset, those after it keep their values. The
// listener is told of each item reset.
int32_t MorvaneDevice::Config::clear()
{
    for (const ConfigItem &item : items()) {
        if (int32_t code = reset(item.key); code != 0)
            return code;
    }
    return 0;
}

// An empty callback switches the notices off, as notify_config tests for it.
int32_t MorvaneDevice::Config::on_change(TwoTextCallback callback)
{
    std::lock_guard guard(d_.core().lock);
    d_.core().on_config = std::move(callback);
    return 0;
}

void MorvaneDevice::notify_config(const std::string &key, const std::string &value)
{
    TwoTextCallback listener;
    {
        std::lock_guard guard(core_->lock);
        listener = core_->on_config;
    }
    if (!listener)
        return;
    // The queued task keeps the listener of the moment the change was stored.
    post_task([listener, key, value] { listener(key, value); });
}

std::string MorvaneDevice::config_read_command(const std::string &group, const std::string &name, ConfigReader reader)
{
    if (name.empty())
        return "{}";
    std::shared_ptr<DeviceStorage> storage = this->storage();
    if (!storage)
        return "{}";
    const std::vector<ConfigItem> items = config.items();
    const bool fetch = name == kFetch;
    json result = json::object();

    // An empty group selects both kinds of value, "device" the declared items alone, and another
    // group system rows alone.
    if (group != kDeviceGroup) {
        for (const ConfigKeyRow &row : ConfigKeyTable::instance().rows()) {
            if (!fetch && row.name != name)
                continue;
            if (!group.empty() && row.group != group)
                continue;
            std::string value = storage->get_sys(std::string(row.key));
            if (reader != ConfigReader::cloud && is_credential_key(row.key))
                value = redact_credentials(value);
            result[std::string(row.name)] = value;
        }
    }
    if (group == kDeviceGroup || group.empty()) {
        for (const ConfigItem &item : items) {
            // Hidden items are left out even when asked for by name.
            if (item.hidden)
                continue;
            const std::string &shown = item.alias.empty() ? item.key : item.alias;
            if (!fetch && shown != name)
                continue;
            const std::string value = storage->get_device(item.key);
            // Items sharing an alias read as one member: their values joined in declaration order.
            auto joined = result.find(shown);
            // Two items with the alias "net" and the values "a" and "b" read as {"net":"a,b"}.
            if (!item.alias.empty() && joined != result.end()) {
                *joined = json_to_text(*joined) + "," + value;
            } else {
                result[shown] = value;
            }
        }
    }
    return json_compact(result);
}

std::string MorvaneDevice::config_write_command(const std::string &group, const std::string &name,
                                                const std::string &value)
{
    if (name.empty())
        return "no this config";
    std::string target;
    bool system = false;
    // The row has to match the group too: "wifi" is found under "network", but under "mode" target
    // stays empty and the answer is "unknow config".
    if (group != kDeviceGroup) {
        const ConfigKeyRow *row = ConfigKeyTable::instance().find(name);
        if (row && (group.empty() || row->group == group)) {
            target = row->key;
            system = true;
        }
    }
    if (!system && (group == kDeviceGroup || group.empty()) && config.declared(name))
        target = name;
    if (target.empty())
        return "unknow config";

    std::shared_ptr<DeviceStorage> storage = this->storage();
    if (!storage)
        return "config failure";
    // A system value reaches the core's fields only at the next set-up.
    if (!(system ? storage->set_sys(target, value) : storage->set_device(target, value)))
        return "config failure";
    // target holds the storage key, so this is the cloud's name "gateway"; reset_link runs only
    // after the new value is stored.
    if (system && target == "gateway_info" && core_->pvt_gateway)
        core_->pvt_gateway->reset_link();
    // The listener gets the name the cloud used, such as "gateway", not the key "gateway_info".
    notify_config(name, value);
    return "ok";
}

} // namespace mv
