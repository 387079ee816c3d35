/*
 * Wraps one native device handle and forwards each method to an export of the library, looked up
 * on its first use. Texts go out as UTF-8 pointer and length pairs and come back through a
 * two-call length protocol. Each callback registration wraps the handler in an EntryPoint, stores
 * it in _entries and gives its function pointer to the library. close() relies on that list to
 * stop fetches, close the native device and only then release the entry points. A missing export
 * throws Failure from the method that needs it.
 */
#include "binding/src/native_device.h"

#include "base/failure.h"
#include "binding/src/internal/entry_points.h"
#include "binding/src/internal/json_codec.h"
#include "binding/src/internal/native_library.h"

#include <QtDebug>

#include <vector>

using mvbind::EntryPoint;

namespace {

using Text1Fn = int32_t (*)(uint64_t, const char *, intptr_t);
using Text2Fn = int32_t (*)(uint64_t, const char *, intptr_t, const char *, intptr_t);
using TextOutFn = int32_t (*)(uint64_t, char *, intptr_t);
using UintOutFn = int32_t (*)(uint64_t, uint32_t *);
using FetchRegisterFn = int32_t (*)(uint64_t, void *, uintptr_t);

const QString kAbiMismatch = QStringLiteral("Morvane Native Core ABI mismatch or unavailable");

// Texts cross as UTF-8 bytes with their byte length; QByteArray keeps a 0 byte after the data,
// so an empty text is a one-byte buffer holding 0 with length 0.
struct Utf8 {
    // Owns the converted bytes, so the object must outlive the native call that reads data(). The
    // length counts bytes, not characters: "é" has size 2.
    explicit Utf8(const QString &text) : bytes(text.toUtf8()) {}
    const char *data() const { return bytes.constData(); }
    intptr_t size() const { return static_cast<intptr_t>(bytes.size()); }
    QByteArray bytes;
};

// The library's release and fetch-answer functions, bound before the first entry point exists.
void bindCallbackSupport()
{
    // Runs before every registration; MV_BIND keeps the looked-up pointers, so repeated calls hand
    // over the same two functions.
    mvbind::useNativeFunctions(MV_BIND("mv_tessary_string_free", mvbind::FreeTextFn),
                               MV_BIND("mv_core_fetch_complete", mvbind::FetchCompleteFn));
}

// The two-call text protocol: ask for the length, then fetch exactly that many bytes.
QString stringResult(TextOutFn function, uint64_t handle)
{
    // With a null buffer the library reports the length, and a negative number means failure.
    const int32_t length = function(handle, nullptr, 0);
    if (length < 0)
        return QString();
    // For a length of 5 the buffer and the capacity passed are 6, one byte more than the text.
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
    const int32_t written = function(handle, buffer.data(), static_cast<intptr_t>(buffer.size()));
    // A different count means the second call failed or the text changed in between, so nothing is
    // returned rather than a cut text.
    if (written != length)
        return QString();
    return QString::fromUtf8(buffer.data(), length);
}

} // namespace

MvProduct MvProduct::fromBuild()
{
    // The GP_ macros come from the build and must expand to string literals, because
    // QStringLiteral accepts nothing else.
    return MvProduct{QStringLiteral(GP_PRODUCT_KEY), QStringLiteral(GP_PRODUCT_SECRET), QStringLiteral("glimmerpane"),
                     QStringLiteral("linux"), QStringLiteral(GP_FIRMWARE_VERSION)};
}

MvCoreDevice::MvCoreDevice()
{
    // Stays outside the try: if opening the library or finding this export throws, there is no
    // device to close yet.
    _handle = MV_BIND("mv_device_new", uint64_t(*)())();
    try {
        const int32_t abi = MV_BIND("mv_core_abi_version", int32_t(*)())();
        // With version 2 and handle 7 this throws and the handler below closes device 7; with
        // handle 0 there is nothing to close.
        if (abi != 3 || _handle == 0)
            throw StateError(kAbiMismatch);
        // The identity is set only after the version check, so no text export is called on a
        // library with another interface.
        _call2(MV_BIND("mv_device_set_sdk_identity", Text2Fn), QStringLiteral("tessary"), QStringLiteral("0.7.0"));
    } catch (...) {
        // A refused library must not keep the device it already made (and its threads).
        if (_handle != 0)
            close();
        // The destructor does not run for an object whose constructor threw, which is why the
        // cleanup has to happen here.
        throw;
    }
}

MvCoreDevice::~MvCoreDevice()
{
    // An exception leaving a destructor would end the program, so a failed close is only logged.
    try {
        close();
    } catch (const std::exception &error) {
        qWarning("closing the native device failed: %s", error.what());
    }
}

void MvCoreDevice::close()
{
    if (_closed)
        return;
    // Set before the work starts, so a nested or later call, the destructor's included, returns at
    // once and the native device is not closed twice.
    _closed = true;
    // A library thread may be waiting for a state answer that would only come from the loop,
    // which is busy here: answer those now so the close below can join that thread.
    for (const auto &entry : _entries)
        entry->stopFetches();
    MV_BIND("mv_device_close", void (*)(uint64_t))(_handle);
    // The library's threads are gone: nothing can call the entry points any more.
    for (const auto &entry : _entries)
        entry->release();
    // The entry points are destroyed only now, since the library could still call their functions
    // until mv_device_close returned.
    _entries.clear();
}

int MvCoreDevice::setup()
{
    return MV_BIND("mv_device_setup", int32_t(*)(uint64_t))(_handle);
}

int MvCoreDevice::publish(SysTopic topic, const QString &mid, const QString &payload)
{
    using Fn = int32_t (*)(uint64_t, int32_t, const char *, intptr_t, const char *, intptr_t, uint32_t);
    // Named locals keep both byte buffers alive until the native call has returned.
    const Utf8 m(mid), p(payload);
    return MV_BIND("mv_message_publish", Fn)(_handle, static_cast<int32_t>(topic), m.data(), m.size(), p.data(),
                                             p.size(), 0);
}

int MvCoreDevice::setStorageDir(const QString &path)
{
    return _call1(MV_BIND("mv_device_set_storage_dir", Text1Fn), path);
}

int MvCoreDevice::setActiveCode(const QString &code)
{
    return _call1(MV_BIND("mv_device_set_active_code", Text1Fn), code);
}

int MvCoreDevice::setBenchId(uint32_t id)
{
    return MV_BIND("mv_device_set_bench_id", int32_t(*)(uint64_t, uint32_t))(_handle, id);
}

int MvCoreDevice::setOtaSelfUpdate()
{
    return MV_BIND("mv_device_set_ota_self_update", int32_t(*)(uint64_t, int32_t))(_handle, 0);
}

int MvCoreDevice::setProduct(const MvProduct &product)
{
    using Fn = int32_t (*)(uint64_t, const char *, intptr_t, const char *, intptr_t, const char *, intptr_t,
                           const char *, intptr_t, const char *, intptr_t);
    // All five pairs have the same types, so the compiler cannot notice a swap; keep the order
    // key, secret, type, platform, firmware in the call below.
    const Utf8 key(product.key), secret(product.secret), type(product.type), platform(product.platform),
        firmware(product.firmware);
    return MV_BIND("mv_device_set_product", Fn)(_handle, key.data(), key.size(), secret.data(), secret.size(),
                                                type.data(), type.size(), platform.data(), platform.size(),
                                                firmware.data(), firmware.size());
}

int MvCoreDevice::configAdd(const QString &name)
{
    using Fn = int32_t (*)(uint64_t, const char *, intptr_t, int32_t, const char *, intptr_t);
    // The empty alias is still passed as a valid pointer with length 0, not as null.
    const Utf8 n(name), alias{QString()};
    return MV_BIND("mv_config_add", Fn)(_handle, n.data(), n.size(), 0, alias.data(), alias.size());
}

int MvCoreDevice::configSave(const QString &key, const QString &value)
{
    return _call2(MV_BIND("mv_config_save", Text2Fn), key, value);
}

int MvCoreDevice::importStorage(const QString &systemJson, const QString &configJson)
{
    return _call2(MV_BIND("mv_device_import_storage", Text2Fn), systemJson, configJson);
}

QString MvCoreDevice::systemInfo() const
{
    // A failed read gives a null QString, which compares equal to "".
    return stringResult(MV_BIND("mv_device_get_system_info", TextOutFn), _handle);
}

uint32_t MvCoreDevice::deviceId() const
{
    return _getUintValue(MV_BIND("mv_device_get_device_id", UintOutFn));
}

uint32_t MvCoreDevice::benchId() const
{
    return _getUintValue(MV_BIND("mv_device_get_bench_id", UintOutFn));
}

int MvCoreDevice::onOrder(OrderCallback callback)
{
    bindCallbackSupport();
    return _register(MV_BIND("mv_tessary_on_order", AdapterFn),
                     EntryPoint::twoTexts([callback = std::move(callback)](const QString &mid, const QString &payload) {
                         // An empty payload becomes an invalid QVariant here; decodeJsonValue
                         // would give back an empty text instead. A payload of 12 arrives as the
                         // text "12".
                         callback(mid, payload.isEmpty() ? QVariant() : mvbind::decodeJsonValue(payload));
                     }));
}

int MvCoreDevice::onOrderText(TextPair callback)
{
    // Registers through the same export as onOrder but skips the JSON decoding, which would put an
    // object's members into a QVariantMap sorted by key.
    return _voidText2(MV_BIND("mv_tessary_on_order", AdapterFn), std::move(callback));
}

int MvCoreDevice::onConfig(TextPair callback)
{
    return _voidText2(MV_BIND("mv_tessary_on_config", AdapterFn), std::move(callback));
}

int MvCoreDevice::onDebug(TextPair callback)
{
    return _voidText2(MV_BIND("mv_tessary_on_debug", AdapterFn), std::move(callback));
}

int MvCoreDevice::onSystemState(StateCallback callback)
{
    bindCallbackSupport();
    return _register(MV_BIND("mv_tessary_on_system_state", AdapterFn),
                     EntryPoint::statePair([callback = std::move(callback)](int32_t current, int32_t previous) {
                         const auto now = sysStateFromNumber(current);
                         const auto before = sysStateFromNumber(previous);
                         // The numbers come from the library, so both must map to a known
                         // SysState; if either does not, the whole change is logged and the
                         // handler is not called.
                         if (!now || !before) {
                             qWarning("native system state out of range: %d, %d", current, previous);
                             return;
                         }
                         callback(*now, *before);
                     }));
}

int MvCoreDevice::onOta(ValueCallback callback)
{
    bindCallbackSupport();
    return _register(MV_BIND("mv_tessary_on_ota", AdapterFn),
                     EntryPoint::oneText([callback = std::move(callback)](const QString &text) {
                         // Unlike onOrder there is no special case for empty text, so the handler
                         // receives an empty string for it.
                         callback(mvbind::decodeJsonValue(text));
                     }));
}

int MvCoreDevice::onFetch(StateProvider provider)
{
    bindCallbackSupport();
    // The provider's map is encoded when the fetch is handled, so the answer shows the state at
    // that moment and not at registration.
    auto entry = EntryPoint::fetch([provider = std::move(provider)]() { return mvbind::encodeJson(provider()); });
    void *function = entry->function();
    // Stored before the library learns the pointer, so the entry point exists for a call that
    // arrives during registration. It stays in the list until close(), even when the library
    // returns an error.
    _entries.push_back(std::move(entry));
    // Does not go through _register, because this export takes a third argument that the adapters
    // lack.
    return MV_BIND("mv_state_on_fetch_async", FetchRegisterFn)(_handle, function, 0);
}

int MvCoreDevice::_register(AdapterFn adapter, std::unique_ptr<EntryPoint> entry)
{
    // The pointer is read first because the move on the next line leaves entry empty.
    void *function = entry->function();
    _entries.push_back(std::move(entry));
    // The adapters take the handle and the function; they call it with 0 as its first argument.
    return adapter(_handle, function);
}

int MvCoreDevice::_voidText2(AdapterFn adapter, TextPair callback)
{
    // Must come before the entry point is created, since releasing its texts needs the library's
    // free function.
    bindCallbackSupport();
    return _register(adapter, EntryPoint::twoTexts(std::move(callback)));
}

int MvCoreDevice::_call1(Text1Fn function, const QString &text)
{
    // Holds the UTF-8 bytes for the length of the call; the library's result is returned
    // unchanged.
    const Utf8 t(text);
    return function(_handle, t.data(), t.size());
}

int MvCoreDevice::_call2(Text2Fn function, const QString &first, const QString &second)
{
    const Utf8 a(first), b(second);
    return function(_handle, a.data(), a.size(), b.data(), b.size());
}

uint32_t MvCoreDevice::_getUintValue(UintOutFn function) const
{
    uint32_t value = 0;
    // Any result other than 0 counts as failure, and a value the getter may have written is then
    // ignored. Callers cannot tell a failure from a stored 0.
    return function(_handle, &value) == 0 ? value : 0;
}
