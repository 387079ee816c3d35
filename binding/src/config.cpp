/*
 * Keeps the list of configuration names the library has accepted. MorvaneDevice::setup reads that
 * list to pick the stored values it hands over, so names are added before setup runs.
 */
#include "binding/src/config.h"

#include "binding/src/device.h"

#include <algorithm>

int MvConfig::addConfig(const QString &name, int type, int id)
{
    // The id is checked first: 2500 with type 0 gives 12003, while 1999 with type 0 gives 12004.
    if (id != 0xFFFF) {
        if (id >= 2000)
            return 12003;
        if (type == 0)
            return 12004;
    }
    const int result = _device.core().configAdd(name);
    if (result != 0)
        return result;
    // A repeated name still reaches the library above, but is listed once.
    if (std::none_of(_items.begin(), _items.end(), [&](const MvConfigItem &item) { return item.name == name; }))
        _items.append(MvConfigItem{name});
    return 0;
}

QCoro::Task<int> MvConfig::saveConfig(QString key, QString value)
{
    const int result = _device.core().configSave(key, value);
    if (result == 0)
        co_await _device.storage().writeDevice(key, value);
    co_return result;
}

int MvConfig::onConfig(MvCoreDevice::TextPair callback)
{
    return _device.core().onConfig(std::move(callback));
}
