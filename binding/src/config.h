#pragma once
// The configuration items the device declares to the library, and their values.
#include "binding/src/native_device.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

class MorvaneDevice;

struct MvConfigItem {
    QString name;
    bool operator==(const MvConfigItem &) const = default;
};

class MvConfig {
public:
    explicit MvConfig(MorvaneDevice &device) : _device(device) {}

    // 12003 for an id of 2000 or more and 12004 for type 0 (both only when the id is not 0xFFFF);
    // otherwise the library's result for the name. Type and id stay on this side.
    int addConfig(const QString &name, int type, int id);
    // The library's result; on 0 the value is also kept in the binding storage ("mv.dev.<key>").
    QCoro::Task<int> saveConfig(QString key, QString value);
    int onConfig(MvCoreDevice::TextPair callback);

    // The registered items, in registration order, each name once.
    QList<MvConfigItem> items() const { return _items; }

private:
    MorvaneDevice &_device;
    QList<MvConfigItem> _items;
};
