#pragma once
// The one object through which the Console's device service creates, sets up, uses and disposes of
// the native device. It owns the native device and the binding's storage and groups the calls
// into parts: configuration, orders, state, publishing and network. Everything runs on the event
// loop; a facade is not reused after dispose (a new start builds a new one).
#include "binding/src/config.h"
#include "binding/src/message.h"
#include "binding/src/native_device.h"
#include "binding/src/network.h"
#include "binding/src/order.h"
#include "binding/src/state.h"
#include "binding/src/storage.h"
#include "binding/src/types.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class MorvaneDevice {
public:
    // Opens the library (first use in the process), creates the native device and checks its
    // interface version; throws what MvCoreDevice throws.
    MorvaneDevice();
    ~MorvaneDevice();
    MorvaneDevice(const MorvaneDevice &) = delete;
    MorvaneDevice &operator=(const MorvaneDevice &) = delete;

    // The product identity handed over by setProduct: the build's unless the host replaced it.
    static MvProduct product();
    static void useProduct(const MvProduct &product);

    // Records the product key as the storage name, then hands the identity to the library.
    int setProduct();
    int setActiveCode(const QString &code);
    int onDebug(MvCoreDevice::TextPair callback);
    int onSystemStateChange(MvCoreDevice::StateCallback callback);

    // Prepares the storage folders, loads the binding storage, hands the stored values to the
    // library and runs the native set-up (synchronously, on the loop). 10011 after dispose.
    QCoro::Task<int> setup();

    // True exactly when the library reports the message sent (1).
    bool publish(SysTopic topic, const QString &payload, const std::optional<QString> &mid = std::nullopt);
    QVariantMap getSystemInfo();
    uint32_t getDeviceID() const;
    uint32_t getBenchID() const;
    int setBenchID(uint32_t id);

    // Closes the native device once; later calls do nothing.
    void dispose();
    bool disposed() const { return _disposed; }

    MvCoreDevice &core();
    MvStorage &storage() { return _storage; }
    const QString &storageName() const { return _storageName; }

    MvConfig &config();
    MvOrder &order();
    MvMessage &message();
    MvState &state();
    MvNetwork &network();

private:
    // The library's storage folder for the current storage name (created only in the fallback).
    QString _prepareStorageDirectory();
    void _importLegacyStorage();

    std::unique_ptr<MvCoreDevice> _core;
    MvStorage _storage;
    QString _storageName;
    bool _storageDirSet = false;
    bool _disposed = false;
    std::unique_ptr<MvConfig> _config;
    std::unique_ptr<MvOrder> _order;
    std::unique_ptr<MvMessage> _message;
    std::unique_ptr<MvState> _state;
    std::unique_ptr<MvNetwork> _network;
};
