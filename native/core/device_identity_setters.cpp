// Identity of the device: applied from storage at set-up, and the application's setters and getters.
#include "core/device.h"
#include "core/device_core.h"
#include "core/device_identity.h"
#include "core/device_storage.h"
#include "core/utf8.h"

namespace mv {

// The inner scope ends before the logging, so the device lock is free by then. The identity
// sources do run with it held, and since the mutex is not recursive, none of them may take it.
// Without storage nothing is loaded.
void MorvaneDevice::load_identity()
{
    std::vector<std::string> lines;
    {
        std::lock_guard guard(core_->lock);
        if (!core_->storage)
            return;
        // The mv:: prefix is needed: the plain name would find this member function, which takes
        // no arguments.
        lines = mv::load_identity(core_->identity, *core_->storage, core_->identity_sources);
    }
    for (const std::string &line : lines)
        log("SYS", line);
}

// One hold of the lock covers all five fields, so a copy taken by identity() never mixes two
// products.
int32_t MorvaneDevice::Device::set_product(const std::string &product_key, const std::string &product_secret,
                                           const std::string &product_type, const std::string &platform,
                                           const std::string &firmware_version)
{
    std::lock_guard guard(d_.core().lock);
    DeviceIdentity &id = d_.core().identity;
    id.product_key = product_key;
    id.product_secret = product_secret;
    id.product_type = product_type;
    id.platform = platform;
    id.firmware_version = firmware_version;
    return 0;
}

int32_t MorvaneDevice::Device::set_sdk_identity(const std::string &name, const std::string &version)
{
    std::lock_guard guard(d_.core().lock);
    d_.core().identity.sdk_name = name;
    d_.core().identity.sdk_version = version;
    return 0;
}

int32_t MorvaneDevice::Device::set_active_code(const std::string &code)
{
    std::lock_guard guard(d_.core().lock);
    d_.core().identity.active_code = code;
    return 0;
}

int32_t MorvaneDevice::Device::set_device_identity(const std::string &seed, const std::string &source_text,
                                                   uint32_t kind)
{
    std::string source, log_line;
    // Checked before the lock is taken, so the refusal is logged without holding it.
    if (check_injected_identity(seed, source_text, kind, source, log_line) != 0) {
        d_.log("SYS", log_line);
        return kRequiredArgument;
    }
    Core &c = d_.core();
    std::lock_guard guard(c.lock);
    // load_identity consumes the seed once storage is there, so a later one could miss the
    // derivation. Testing under the same lock as the writes leaves no gap between them.
    if (c.started.load() || c.storage)
        return kTooLate;
    c.identity.injected_seed = seed;
    c.identity.injected_source = source;
    c.identity.injected_kind = kind;
    return 0;
}

// Decimal text is what read_unsigned_decimal parses back exactly, up to 4294967295.
int32_t MorvaneDevice::Device::set_id_value(const std::string &key, uint32_t value)
{
    d_.set_sys_value(key, std::to_string(value));
    return 0;
}

int32_t MorvaneDevice::Device::set_timezone(const std::string &zone)
{
    return d_.set_sys_value("timezone", zone) ? 0 : kRequiredArgument;
}

int32_t MorvaneDevice::Device::set_mode(const std::string &text)
{
    const std::string mode = normalise_mode(text);
    std::shared_ptr<DeviceStorage> storage;
    {
        std::lock_guard guard(d_.core().lock);
        d_.core().identity.mode = mode;
        // The copied pointer keeps the storage alive if the core replaces it meanwhile, which lets
        // the write below run without the device lock. With no storage the mode lives in memory
        // only.
        storage = d_.core().storage;
    }
    if (storage)
        storage->set_sys("mode", stored_mode(mode));
    d_.wake_service_threads(); // leaving the safe mode makes time requests due
    return 0;
}

// Returns a copy made under the lock; the caller may read it freely, but later changes do not show
// in it.
DeviceIdentity MorvaneDevice::Device::identity()
{
    std::lock_guard guard(d_.core().lock);
    return d_.core().identity;
}

} // namespace mv
