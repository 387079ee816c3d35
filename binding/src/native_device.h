#pragma once
// The lowest layer of the binding: one native device behind its handle. It marshals texts in and
// out of the library and turns the library's callbacks into events on the Qt event loop. Every
// method runs on the event loop; native calls are synchronous.
#include "binding/src/types.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace mvbind {
class EntryPoint;
}

// The five texts of the product identity, in the order the library takes them.
struct MvProduct {
    QString key;
    QString secret;
    QString type;
    QString platform;
    QString firmware;

    // The identity this build was configured with.
    static MvProduct fromBuild();
};

class MvCoreDevice {
public:
    using TextPair = std::function<void(const QString &, const QString &)>;
    using OrderCallback = std::function<void(const QString &mid, const QVariant &payload)>;
    using StateCallback = std::function<void(SysState current, SysState previous)>;
    using ValueCallback = std::function<void(const QVariant &value)>;
    using StateProvider = std::function<QVariantMap()>;

    // Opens the library if needed, creates the device and checks the interface version: a version
    // other than 3 or a handle of 0 throws StateError "Morvane Native Core ABI mismatch or
    // unavailable" (a device that was created is closed first). A library that cannot be opened
    // throws the loader's failure.
    MvCoreDevice();
    // Closes the device when the owner did not.
    ~MvCoreDevice();
    MvCoreDevice(const MvCoreDevice &) = delete;
    MvCoreDevice &operator=(const MvCoreDevice &) = delete;

    // Closes the device once; entry points are released only after the library returned.
    void close();
    bool closed() const { return _closed; }
    uint64_t handle() const { return _handle; }

    int setup();
    int publish(SysTopic topic, const QString &mid, const QString &payload);
    int setStorageDir(const QString &path);
    int setActiveCode(const QString &code);
    int setBenchId(uint32_t id);
    int setOtaSelfUpdate();
    int setProduct(const MvProduct &product);
    int configAdd(const QString &name);
    int configSave(const QString &key, const QString &value);
    int importStorage(const QString &systemJson, const QString &configJson);

    // "" when the library fails to give the text.
    QString systemInfo() const;
    // 0 when the getter fails.
    uint32_t deviceId() const;
    uint32_t benchId() const;

    // Each registration makes a new entry point and returns the library's result.
    int onOrder(OrderCallback callback);
    // The same orders with the payload as the library's text, members in the order they arrived.
    int onOrderText(TextPair callback);
    int onConfig(TextPair callback);
    int onDebug(TextPair callback);
    int onSystemState(StateCallback callback);
    int onOta(ValueCallback callback);
    int onFetch(StateProvider provider);

private:
    using AdapterFn = int32_t (*)(uint64_t, void *);
    int _register(AdapterFn adapter, std::unique_ptr<mvbind::EntryPoint> entry);
    int _voidText2(AdapterFn adapter, TextPair callback);
    int _call1(int32_t (*function)(uint64_t, const char *, intptr_t), const QString &text);
    int _call2(int32_t (*function)(uint64_t, const char *, intptr_t, const char *, intptr_t), const QString &first,
               const QString &second);
    uint32_t _getUintValue(int32_t (*function)(uint64_t, uint32_t *)) const;

    uint64_t _handle = 0;
    bool _closed = false;
    std::vector<std::unique_ptr<mvbind::EntryPoint>> _entries;
};
