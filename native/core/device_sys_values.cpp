// The device's storage: which folder, when it is loaded, and the system values the core mirrors.
#include "core/device.h"
#include "core/device_core.h"
#include "core/device_identity.h"
#include "core/device_storage.h"
#include "core/text_json.h"
#include "core/utf8.h"

namespace mv {

// Returns a copy of the shared pointer taken under the lock, so a caller can finish its work on
// the storage even if load_storage swaps in another meanwhile. Null until the first load.
std::shared_ptr<DeviceStorage> MorvaneDevice::storage()
{
    std::lock_guard guard(core_->lock);
    return core_->storage;
}

void MorvaneDevice::load_storage()
{
    Core &c = *core_;
    std::string folder;
    {
        std::lock_guard guard(c.lock);
        folder = c.storage_dir;
    }
    // Built outside the lock because the constructor reads the file; other threads need not wait
    // for the disk.
    auto fresh = std::make_shared<DeviceStorage>(folder);
    // Declared outside the locked block, so that dropping what may be the last reference happens
    // after the lock is released.
    std::shared_ptr<DeviceStorage> old;
    {
        std::lock_guard guard(c.lock);
        old = std::move(c.storage);
        c.storage = std::move(fresh);
    }
    // Whoever still holds the old storage keeps it alive until done.
}

// Serves the calls made before set-up: the first one loads the storage and later ones reuse it.
// From then on the folder is fixed, because set_storage_dir refuses once a storage exists.
std::shared_ptr<DeviceStorage> MorvaneDevice::loaded_storage()
{
    if (auto s = storage())
        return s;
    load_storage();
    return storage();
}

int32_t MorvaneDevice::set_storage_dir(const std::string &folder)
{
    if (folder.empty())
        return kRequiredArgument;
    std::lock_guard guard(core_->lock);
    // Set-up raises started before load_storage reads the folder, so the flag also covers the time
    // when no storage exists yet.
    if (core_->started.load() || core_->storage)
        return kTooLate;
    core_->storage_dir = folder;
    return 0;
}

bool MorvaneDevice::set_sys_value(const std::string &key, const std::string &value)
{
    // Text that is not UTF-8 could never be written to the file; it is refused whole.
    if (!is_valid_utf8(key) || !is_valid_utf8(value))
        return false;
    std::shared_ptr<DeviceStorage> storage;
    {
        // The identity is updated and the storage pointer taken in one locked step; the file write
        // below runs without the core lock.
        std::lock_guard guard(core_->lock);
        apply_sys_value(core_->identity, key, value);
        storage = core_->storage;
    }
    log("SYS", sys_value_log_line(key, value));
    // Before a storage is loaded, only the identity gets the value.
    if (storage)
        storage->set_sys(key, value);
    return true;
}

bool MorvaneDevice::setup_started()
{
    std::lock_guard guard(core_->lock);
    return core_->started.load();
}

int32_t MorvaneDevice::Device::set_credentials(uint32_t device_id, const std::string &key, const std::string &secret)
{
    if (!is_valid_utf8(key) || !is_valid_utf8(secret))
        return kRequiredArgument;
    if (d_.setup_started())
        return kTooLate;
    // Must come before the values are set: without a storage, set_sys_value would update the
    // identity and write nothing to the file.
    d_.loaded_storage();
    d_.set_sys_value("device", std::to_string(device_id));
    d_.set_sys_value("key", key);
    d_.set_sys_value("secret", secret);
    return 0;
}

int32_t MorvaneDevice::Device::set_private_config(const std::string &role, const json &settings, const json &user)
{
    if (d_.setup_started())
        return kTooLate;
    auto storage = d_.loaded_storage();
    if (!storage->set_sys("pvt", role))
        return kTooLate;
    // Any role other than "broker" selects "gateway_info"; the text overload admits only "broker"
    // and "gateway".
    if (!storage->set_sys(role == "broker" ? "broker_info" : "gateway_info", settings.dump()))
        return kTooLate;
    // A user that is not an object, such as the null from parse_private_config, leaves a stored
    // "user_info" as it is.
    if (user.is_object() && !storage->set_sys("user_info", user.dump()))
        return kTooLate;
    return 0;
}

bool MorvaneDevice::Device::parse_private_config(const std::string &role, const std::string &settings,
                                                 const std::string &user, json &settings_object, json &user_object)
{
    if (role != "broker" && role != "gateway")
        return false;
    settings_object = parse_json_object(settings);
    if (!settings_object.is_object())
        return false;
    // Null stands for "no user given", which is accepted; a user text that is given must parse to
    // an object.
    user_object = nullptr;
    if (user.empty())
        return true;
    user_object = parse_json_object(user);
    return user_object.is_object();
}

// Parses everything first, so bad input returns -1 before any storage is loaded or changed.
int32_t MorvaneDevice::Device::set_private_config(const std::string &role, const std::string &settings,
                                                  const std::string &user)
{
    json settings_object, user_object;
    if (!parse_private_config(role, settings, user, settings_object, user_object))
        return -1;
    return set_private_config(role, settings_object, user_object);
}

int32_t MorvaneDevice::Device::import_storage(const json &system_values, const json &device_values)
{
    if (d_.setup_started())
        return kTooLate;
    auto storage = d_.loaded_storage();
    std::map<std::string, std::string> sys, device;
    for (const auto &[name, value] : system_values.items())
        sys[name] = json_to_text(value);
    for (const auto &[name, value] : device_values.items())
        device[name] = json_to_text(value);
    // Values already stored win: the import fills only keys that are absent or empty, in a single
    // write.
    storage->fill_missing(sys, device);
    return 0;
}

} // namespace mv
