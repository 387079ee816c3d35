/*
 * Ties the native core, the binding's storage and the parts made on demand into one life cycle.
 * The constructor creates the core and settles its update handling; setProduct names the storage;
 * setup then picks the folder, loads the storage, copies its values into the core and runs the
 * native set-up. setProduct and the registration of configuration names come before setup, which
 * reads the results of both. dispose ends the cycle, after which setup returns 10011.
 */
#include "binding/src/device.h"

#include "base/failure.h"
#include "binding/src/internal/json_codec.h"
#include "binding/src/internal/private_file.h"

#include <QStandardPaths>

#include <algorithm>

#include <utility>
#include <vector>

namespace {

std::optional<MvProduct> productOverride;

// A part of the device object, made when it is first asked for.
template <typename Part>
Part &madeOnFirstUse(std::unique_ptr<Part> &slot, MorvaneDevice &device)
{
    // The part may keep the reference it is given, as MvConfig does: the device owns the part and
    // cannot be copied.
    if (!slot)
        slot = std::make_unique<Part>(device);
    return *slot;
}

// Keeps the library's folder apart from the binding storage's <data>/Morvane/<name>: both hold a
// "storage.json" in different layouts.
const QString kLibraryFolderJoin = QStringLiteral("-device-");

// System values handed to the library at set-up: the rows of the library's configuration key
// table, then the identity and network values (repeats keep their first place).
const char *const kLegacySystemKeys[] = {
    "pvt",          "host",     "network_type", "wifi_ip",  "timezone",     "gateway",     "master",
    "user_info",    "ether_ip", "brand_name",   "wifi",     "gateway_info", "broker_info", "device",
    "key",          "secret",   "mode",         "mac",      "brand_pre",    "brand_debug", "brand_psk",
    "network_type", "wifi",     "wifi_ip",      "ether_ip",
};

} // namespace

MorvaneDevice::MorvaneDevice()
{
    // The Console runs no update of its own from the library; a library that cannot take that is unusable.
    if (const int result = core().setOtaSelfUpdate(); result != 0)
        throw StateError(QStringLiteral("the native library refused the update mode (%1)").arg(result));
    // Update notices end here: the Console runs no update of its own from the library.
    core().onOta([](const QVariant &) {});
}

// Members go in reverse order of declaration, so the parts are destroyed before the storage and
// the core they work on.
MorvaneDevice::~MorvaneDevice() = default;

MvProduct MorvaneDevice::product()
{
    return productOverride.value_or(MvProduct::fromBuild());
}

void MorvaneDevice::useProduct(const MvProduct &product)
{
    productOverride = product;
}

MvCoreDevice &MorvaneDevice::core()
{
    if (!_core)
        _core = std::make_unique<MvCoreDevice>();
    return *_core;
}

int MorvaneDevice::setProduct()
{
    const MvProduct identity = product();
    // The name is taken before the library answers, so it stays set even if the identity is
    // refused.
    _storageName = identity.key;
    _storage.setName(identity.key);
    return core().setProduct(identity);
}

int MorvaneDevice::setActiveCode(const QString &code)
{
    return core().setActiveCode(code);
}

int MorvaneDevice::onDebug(MvCoreDevice::TextPair callback)
{
    return core().onDebug(std::move(callback));
}

int MorvaneDevice::onSystemStateChange(MvCoreDevice::StateCallback callback)
{
    return core().onSystemState(std::move(callback));
}

QCoro::Task<int> MorvaneDevice::setup()
{
    if (_disposed)
        co_return 10011;
    const QString folder = _prepareStorageDirectory();
    co_await _storage.init();
    // A folder the library has accepted is not handed over again: a repeated setup only reloads,
    // imports and sets up. After a refusal the flag stays false and the next call tries again.
    if (!_storageDirSet) {
        const int result = core().setStorageDir(folder);
        if (result != 0)
            co_return result;
    }
    _storageDirSet = true;
    // Has to follow init, which loads the values read here, and precede the native set-up, which
    // then starts with them in place.
    _importLegacyStorage();
    co_return core().setup();
}

QString MorvaneDevice::_prepareStorageDirectory()
{
    // With the key "abc" and a base of B the result is B/Morvane-device-abc; without setProduct
    // the name is "default".
    const QString name = _storageName.isEmpty() ? QStringLiteral("default") : _storageName;
    const QString base = MvStorage::localAppData();
    if (!base.isEmpty())
        return base + QStringLiteral("/Morvane") + kLibraryFolderJoin + name;
    const QString support = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString folder = support + QStringLiteral("/Morvane/") + name;
    if (support.isEmpty() || !mvbind::makePrivateFolders(folder))
        throw Failure(QStringLiteral("cannot create the device storage folder ") + folder);
    return folder;
}

void MorvaneDevice::_importLegacyStorage()
{
    std::vector<std::pair<QString, QString>> system;
    for (const char *key : kLegacySystemKeys) {
        const QString name = QString::fromLatin1(key);
        const QString value = _storage.readSys(name);
        // The table's 25 rows hold 21 distinct names. The second "wifi", for example, overwrites
        // the value at the first one's position, so the encoded object has no duplicate key.
        auto it = std::find_if(system.begin(), system.end(), [&](const auto &entry) { return entry.first == name; });
        if (it == system.end())
            system.emplace_back(name, value);
        else
            it->second = value;
    }
    std::vector<std::pair<QString, QString>> device;
    // The same "mv.dev." prefix under which saveConfig's values are kept; a name not registered by
    // now is left out of the import.
    for (const MvConfigItem &item : config().items())
        device.emplace_back(item.name, _storage._read(QStringLiteral("mv.dev.") + item.name));
    core().importStorage(QString::fromUtf8(mvbind::encodeTextObject(system)),
                         QString::fromUtf8(mvbind::encodeTextObject(device)));
}

bool MorvaneDevice::publish(SysTopic topic, const QString &payload, const std::optional<QString> &mid)
{
    return core().publish(topic, mid.value_or(QString()), payload) == 1;
}

QVariantMap MorvaneDevice::getSystemInfo()
{
    return decodeJsonObject(core().systemInfo());
}

uint32_t MorvaneDevice::getDeviceID() const
{
    // Being const, this cannot go through core(); the constructor has already made the object.
    return _core->deviceId();
}

uint32_t MorvaneDevice::getBenchID() const
{
    return _core->benchId();
}

int MorvaneDevice::setBenchID(uint32_t id)
{
    return core().setBenchId(id);
}

void MorvaneDevice::dispose()
{
    if (_disposed)
        return;
    // Set before the calls below, so a dispose reached from inside them returns at once.
    _disposed = true;
    // Comes while the core is still open; network() makes the part here if nothing has used it
    // yet.
    network().dispose();
    core().close();
}

MvConfig &MorvaneDevice::config()
{
    // The import during setup also comes through here, so without earlier registrations it finds a
    // new, empty list.
    return madeOnFirstUse(_config, *this);
}

MvOrder &MorvaneDevice::order()
{
    return madeOnFirstUse(_order, *this);
}

MvMessage &MorvaneDevice::message()
{
    return madeOnFirstUse(_message, *this);
}

MvState &MorvaneDevice::state()
{
    return madeOnFirstUse(_state, *this);
}

MvNetwork &MorvaneDevice::network()
{
    return madeOnFirstUse(_network, *this);
}
