// The settings mirrored to the cloud as the device's configuration items: a change made here is sent
// after a pause and rolled back when its echo never comes; values the cloud writes are applied to the
// settings. Also the autostart and control code reports and the private-network settings.
#include "core/service/device_service.h"

#include <QPointer>
#include <QTimer>

#include <climits>

#include "binding/src/device.h"
#include "core/settings/app_config.h"
#include "base/coerce.h"
#include "base/run_log.h"
#include "platform/autostart.h"

namespace {

const QString kApp = QStringLiteral("APP");

// The owner is both parent and receiver, so the timer goes with it and its callback cannot run on
// a destroyed object. The caller keeps the pointer and ends the timer through cancelTimer.
QTimer *armOneShot(QObject *owner, int ms, std::function<void()> fire)
{
    auto *timer = new QTimer(owner);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, owner, std::move(fire));
    timer->start(ms);
    return timer;
}

// Takes the pointer by reference and sets it to null, so a null pointer means that no timer is
// armed; _queueCfg reads the debounce timer that way. Calling it again is harmless.
void cancelTimer(QTimer *&timer)
{
    if (!timer)
        return;
    timer->stop();
    // A timer may be cancelled from its own timeout: it goes once control is back in the loop.
    timer->deleteLater();
    timer = nullptr;
}

QString switchText(bool on)
{
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

// Numbers beyond int are clamped instead of refused: "3000000000" gives 2147483647. Text that is
// not a whole number, such as "12.5" or an empty string, gives nothing, as does a number too large
// for 64 bits.
std::optional<int> wholeNumber(const QString &text)
{
    bool ok = false;
    const qlonglong n = text.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return int(std::clamp<qlonglong>(n, INT_MIN, INT_MAX));
}

// A stored private-network record: kept when it is a JSON object, else empty.
Json storedObject(const QString &text)
{
    const std::optional<Json> value = parseJson(text);
    return value && value->is_object() ? *value : Json::object();
}

} // namespace

// Items that go through the send, echo and rollback cycle. A name added here also needs a branch
// in _cfgForms, which otherwise yields empty text, and one in _applyConfigValue, without which a
// rollback changes nothing. autorun and ctrlcode are absent because they have report methods of
// their own.
const QStringList DeviceService::kSyncedItems = {
    QStringLiteral("restore"),     QStringLiteral("reopen"),        QStringLiteral("speech_engine"),
    QStringLiteral("speech_lang"), QStringLiteral("speech_volume"), QStringLiteral("speech_rate"),
    QStringLiteral("bgm_volume"),  QStringLiteral("bgm_duck"),      QStringLiteral("orientation"),
    QStringLiteral("locale"),      QStringLiteral("cache"),
};

// Does not ask which setting changed: all synced items are offered, and _queueCfg drops those
// whose value is already known.
void DeviceService::_syncConfigListener()
{
    if (!_device)
        return;
    for (const QString &name : kSyncedItems) {
        const auto [text, value] = _cfgForms(name);
        _queueCfg(name, text, value);
    }
}

void DeviceService::_queueCfg(const QString &name, const QString &text, const Json &value)
{
    CfgSyncState &state = _cfgSync[name];
    // Being equal to the last known value is not enough to skip: another value may be on its way
    // or waiting. With 50 known, a change to 60 waits for its timer; going back to 50 in that time
    // matches the known value, but the pending 60 differs, so 50 is queued in its place.
    const auto last = _cfgValues.constFind(name);
    const bool saved = last != _cfgValues.constEnd() && *last == text;
    const bool notOtherwiseSent = !state.sent || *state.sent == text;
    const bool notOtherwisePending = !state.debounce || state.pending == text;
    if (saved && notOtherwiseSent && notOtherwisePending)
        return;
    state.pending = text;
    state.pendingValue = value;
    // A newer value replaces the waiting one and restarts the pause, so a slider dragged through
    // many values leads to one send of the last.
    cancelTimer(state.debounce);
    state.debounce = armOneShot(this, cfgDebounceMs, [this, name] { _guardTask(_sendCfg(name)); });
}

// Sends the waiting value of an item once its pause is over: saves it on the device, publishes it
// and then waits for the echo. _cfgAckCheck ends the wait when the echo comes, _cfgAckTimeout when
// it does not.
QCoro::Task<> DeviceService::_sendCfg(QString name)
{
    QPointer<DeviceService> self(this);
    auto found = _cfgSync.find(name);
    if (found == _cfgSync.end() || !found->pending)
        co_return;
    const QString text = *found->pending;
    const Json value = found->pendingValue.value_or(Json(""));
    cancelTimer(found->debounce);
    found->pending.reset();
    found->pendingValue.reset();
    // The rollback value is taken before _cfgValues is overwritten, and one from an unanswered
    // send is kept. Going from 50 to 60 and then to 70 with no echo for either leads back to 50,
    // the last value not in doubt. Without a known value there is none to return to.
    if (!found->rollback) {
        const auto last = _cfgValues.constFind(name);
        if (last != _cfgValues.constEnd())
            found->rollback = *last;
    }
    _cfgValues[name] = text;

    const bool saved = co_await _saveDeviceConfig(name, text);
    if (!self)
        co_return;
    // A stop in the meantime forgot the item's state: this cycle ends with it.
    found = _cfgSync.find(name);
    // The entry is looked up again because the map may have changed during the save, leaving the
    // old iterator invalid. If a newer value is waiting by now, this one is not published; the
    // newer value's own timer sends it.
    if (!saved || found == _cfgSync.end() || found->pending)
        co_return;
    CfgSyncState &state = *found;
    state.sent = text;
    if (_device)
        _publish(SysTopic::config, Json{{name.toStdString(), value}}, QString());
    RunLog::writeDev(QStringLiteral("[CFG] cloud send ") + name + QLatin1Char('=') + text
                     + QStringLiteral(" (rollback=") + state.rollback.value_or(QStringLiteral("null"))
                     + QLatin1Char(')'));
    cancelTimer(state.ackTimer);
    state.ackTimer = armOneShot(this, cfgAckMs, [this, name] { _cfgAckTimeout(name); });
}

// Only the echo of the value sent last ends the wait. If 60 and then 70 went out, a late echo of
// 60 is ignored and the timer for 70 keeps running. Clearing the rollback lets the next change
// record a fresh one.
void DeviceService::_cfgAckCheck(const QString &name, const QString &value)
{
    const auto found = _cfgSync.find(name);
    if (found == _cfgSync.end() || found->sent != value)
        return;
    cancelTimer(found->ackTimer);
    found->sent.reset();
    found->rollback.reset();
    RunLog::writeDev(QStringLiteral("[CFG] cloud ack ") + name + QLatin1Char('=') + value);
}

void DeviceService::_cfgAckTimeout(const QString &name)
{
    const auto found = _cfgSync.find(name);
    if (found == _cfgSync.end())
        return;
    // Both values are taken out of the state before anything is decided, so the cycle is over
    // whether or not the setting is rolled back.
    const std::optional<QString> sent = std::exchange(found->sent, std::nullopt);
    const std::optional<QString> rollback = std::exchange(found->rollback, std::nullopt);
    cancelTimer(found->ackTimer);
    // Only a setting that still holds what was sent goes back; a newer change stands.
    if (!sent || !rollback || _cfgForms(name).first != *sent)
        return;
    RunLog::writeDev(QStringLiteral("[CFG] cloud ack timeout ") + name + QStringLiteral(", rollback to ") + *rollback);
    _log(kApp, QStringLiteral("config ") + name + QStringLiteral(" sync failed (no ack), rolled back"));
    _applyConfigValue(name, *rollback);
}

// Writes a value in its cloud form into the matching setting, for values from the cloud and for
// rollbacks alike. Branches with a fixed set of words ignore others, and the volume and rate
// branches ignore text that is not a number.
void DeviceService::_applyConfigValue(const QString &name, const QString &value)
{
    // Recorded before the setting is saved, so a following _syncConfigListener finds the value
    // known and does not send it back. A word that a branch refuses is recorded too; it then
    // differs from the real setting, which the next listener run queues for sending.
    _cfgValues[name] = value;
    const auto fromCloud = [&] { _log(kApp, name + QStringLiteral(" config from cloud: ") + value); };
    const auto oneOf = [&](std::initializer_list<const char *> accepted) {
        for (const char *word : accepted)
            if (value == QLatin1String(word))
                return true;
        return false;
    };
    const QString sys = QStringLiteral("sys");

    if (name == QLatin1String("autorun")) {
        fromCloud();
        Autostart::set(value == QLatin1String("1"));
        emit changed();
    } else if (name == QLatin1String("restore")) {
        fromCloud();
        _guardTask(_config->saveRestoreOnLaunch(value == QLatin1String("1")));
    } else if (name == QLatin1String("reopen")) {
        fromCloud();
        _guardTask(_config->saveReopenOnLaunch(value == QLatin1String("1")));
    } else if (name == QLatin1String("ctrlcode")) {
        // The code itself stays out of the log.
        _log(kApp, QStringLiteral("ctrlcode config from cloud"));
        // Applying a code also reports it to the cloud, so a code equal to the current one is
        // skipped and not reported again.
        if (value != _config->controlCode)
            _guardTask(_applyCloudControlCode(value));
    } else if (name == QLatin1String("speech_engine")) {
        fromCloud();
        // The engine is switched after its setting has been saved. The coroutine lambda takes its
        // values as parameters, which are copied into the coroutine frame; captures would be gone
        // with the temporary lambda once it suspends.
        if (oneOf({"system", "sherpa"}))
            _guardTask([](QPointer<DeviceService> self, AppConfig *config, QString engine) -> QCoro::Task<> {
                co_await config->saveSpeechEngine(engine);
                if (self)
                    self->applySpeechEngine();
            }(this, _config, value));
    } else if (name == QLatin1String("speech_lang")) {
        fromCloud();
        // The cloud word "sys" is stored as an empty string here, while the locale below stores it
        // as "system". _cfgForms turns both back, and the two have to stay in step or an applied
        // value would look like a new local change.
        if (oneOf({"sys", "zh", "en"}))
            _guardTask(_config->saveSpeechLang(value == sys ? QString() : value));
    } else if (name == QLatin1String("speech_volume")) {
        if (const std::optional<int> volume = wholeNumber(value))
            _guardTask(_config->saveSpeechVolume(*volume));
    } else if (name == QLatin1String("speech_rate")) {
        if (const std::optional<double> rate = parseReal(value))
            _guardTask(_config->saveSpeechRate(*rate));
    } else if (name == QLatin1String("bgm_volume")) {
        if (const std::optional<int> volume = wholeNumber(value))
            _guardTask(_config->saveBgmVolume(*volume));
    } else if (name == QLatin1String("bgm_duck")) {
        fromCloud();
        if (oneOf({"no", "10", "20", "30", "pause"}))
            _guardTask(_config->saveBgmDuck(value == QLatin1String("no") ? QString() : value));
    } else if (name == QLatin1String("orientation")) {
        fromCloud();
        if (oneOf({"system", "landscape", "portrait"}))
            _guardTask(_config->saveOrientation(value));
    } else if (name == QLatin1String("locale")) {
        fromCloud();
        if (oneOf({"sys", "zh", "en"}))
            _guardTask(_config->saveLocale(value == sys ? QStringLiteral("system") : value));
    } else if (name == QLatin1String("cache")) {
        fromCloud();
        if (const std::optional<bool> on = coerceBool(jsonString(value)))
            _guardTask(setCacheEnabled(*on));
    }
}

// Gives a setting in two forms: the text that is saved and compared, and the JSON that is
// published. A switch that is on is "1" as text and the number 1 as JSON; the other items are
// strings in both, so a volume of 80 is published as "80".
std::pair<QString, Json> DeviceService::_cfgForms(const QString &name) const
{
    const AppConfig &c = *_config;
    const auto text = [](const QString &form) { return std::pair<QString, Json>(form, jsonString(form)); };
    const auto flag = [](bool on) { return std::pair<QString, Json>(switchText(on), Json(on ? 1 : 0)); };
    if (name == QLatin1String("restore"))
        return flag(c.restoreOnLaunch);
    if (name == QLatin1String("reopen"))
        return flag(c.reopenOnLaunch);
    if (name == QLatin1String("cache"))
        return flag(c.cacheEnabled);
    if (name == QLatin1String("speech_engine"))
        return text(c.speechEngine.isEmpty() ? QStringLiteral("system") : c.speechEngine);
    if (name == QLatin1String("speech_lang"))
        return text(c.speechLang.isEmpty() ? QStringLiteral("sys") : c.speechLang);
    if (name == QLatin1String("speech_volume"))
        return text(QString::number(c.speechVolume));
    if (name == QLatin1String("speech_rate"))
        return text(realText(c.speechRate));
    if (name == QLatin1String("bgm_volume"))
        return text(QString::number(c.bgmVolume));
    if (name == QLatin1String("bgm_duck"))
        return text(c.bgmDuck.isEmpty() ? QStringLiteral("no") : c.bgmDuck);
    if (name == QLatin1String("orientation"))
        return text(c.orientation);
    if (name == QLatin1String("locale"))
        return text(c.locale == QLatin1String("system") ? QStringLiteral("sys") : c.locale);
    return text(QString());
}

// Saves one item through the device library and tells whether it was stored; without a device the
// answer is false. With fromStart the value is also queued in _startConfigSaves, where
// _startValueEcho recognises it when it comes back.
QCoro::Task<bool> DeviceService::_saveDeviceConfig(QString name, QString text, bool fromStart)
{
    if (!_device)
        co_return false;
    QPointer<DeviceService> self(this);
    // This copy keeps the device alive until the save returns, even if the service lets go of its
    // own pointer in the meantime.
    const std::shared_ptr<MorvaneDevice> device = _device;
    // The library reports a stored value back once, possibly while the save is still under way.
    if (fromStart)
        _startConfigSaves[name].append(text);
    const int code = co_await device->config().saveConfig(name, text);
    if (code == 0)
        co_return true;
    if (self) {
        // Nothing was stored, so nothing comes back.
        if (auto pending = _startConfigSaves.find(name); fromStart && pending != _startConfigSaves.end()) {
            // One entry is removed, the latest with this text. With "1", "0", "1" queued, the last
            // "1" goes and the first two still wait for their echoes.
            if (const qsizetype at = pending->lastIndexOf(text); at >= 0)
                pending->removeAt(at);
            // An empty list must not stay in the map, because _startValueEcho calls first() on
            // whatever list it finds.
            if (pending->isEmpty())
                _startConfigSaves.erase(pending);
        }
        _log(kApp, QStringLiteral("config save failed: ") + name + QStringLiteral(" error=") + QString::number(code));
    }
    co_return false;
}

// Returns true when the value is the oldest one still awaited for this item, and uses that entry
// up, so the same value arriving again counts as new. A value that does not match the front leaves
// the queue unchanged.
bool DeviceService::_startValueEcho(const QString &name, const QString &value)
{
    const auto pending = _startConfigSaves.find(name);
    if (pending == _startConfigSaves.end() || pending->first() != value)
        return false;
    pending->removeFirst();
    if (pending->isEmpty())
        _startConfigSaves.erase(pending);
    return true;
}

// The autostart switch is published once the save has succeeded, with no pause, echo wait or
// rollback. _device is tested again afterwards because it may have been dropped during the await.
QCoro::Task<> DeviceService::reportLocalConfig(bool enabled)
{
    QPointer<DeviceService> self(this);
    const bool saved = co_await _saveDeviceConfig(QStringLiteral("autorun"), switchText(enabled));
    if (!self || !saved)
        co_return;
    if (_device)
        _publish(SysTopic::config, Json{{"autorun", enabled ? 1 : 0}}, QString());
    _log(kApp, QStringLiteral("config local change: autorun=") + switchText(enabled));
}

// The code is reported back after the settings have accepted it; a refused one leaves a log line
// that does not contain the code.
QCoro::Task<> DeviceService::_applyCloudControlCode(QString code)
{
    const QPointer<DeviceService> alive(this);
    const bool accepted = co_await _config->saveControlCode(code);
    if (!alive)
        co_return;
    if (accepted)
        co_await reportControlCode();
    else
        _log(kApp, QStringLiteral("ctrlcode rejected: invalid"));
}

QCoro::Task<> DeviceService::reportControlCode()
{
    QPointer<DeviceService> self(this);
    // Copied before the await, so the code published is the one that was saved, even if a new one
    // is generated meanwhile.
    const QString code = _config->controlCode;
    const bool saved = co_await _saveDeviceConfig(QStringLiteral("ctrlcode"), code);
    if (!self || !saved)
        co_return;
    if (_device)
        _publish(SysTopic::config, Json{{"ctrlcode", code.toStdString()}}, QString());
    _log(kApp, QStringLiteral("ctrlcode reported to platform"));
}

// Switching off is stored as an empty code. The report reads the code from the settings, so it has
// to start after the change is saved; it is not awaited, and the method returns without waiting
// for the cloud.
QCoro::Task<> DeviceService::setControlCodeEnabled(bool on)
{
    QPointer<DeviceService> self(this);
    if (on)
        co_await _config->regenerateControlCode();
    else
        co_await _config->saveControlCode(QString());
    if (!self)
        co_return;
    _guardTask(reportControlCode());
    _log(kApp, QStringLiteral("control code ") + (on ? QStringLiteral("enabled") : QStringLiteral("disabled")));
}

QString DeviceService::pvtMode() const
{
    return _device ? _device->storage().readSys(QStringLiteral("pvt")) : QString();
}

DeviceService::PvtConfig DeviceService::readPvtConfig() const
{
    PvtConfig pvt;
    if (!_device)
        return pvt;
    // Before the device's set-up has loaded the storage every value reads as absent.
    MvStorage &storage = _device->storage();
    pvt.mode = pvtMode();
    pvt.gateway = storedObject(storage.readSys(QStringLiteral("gateway_info")));
    pvt.broker = storedObject(storage.readSys(QStringLiteral("broker_info")));
    pvt.user = storedObject(storage.readSys(QStringLiteral("user_info")));
    return pvt;
}

// Writes the four records one after another and restarts the service afterwards, so that the
// restart finds all of them in place. The local device pointer keeps the storage reference valid
// across the awaits. An empty mode is logged as "platform".
QCoro::Task<> DeviceService::applyPvtConfig(Json broker, Json gateway, QString mode, Json user)
{
    QPointer<DeviceService> self(this);
    if (const std::shared_ptr<MorvaneDevice> device = _device) {
        MvStorage &storage = device->storage();
        co_await storage.writeSys(QStringLiteral("pvt"), mode);
        co_await storage.writeSys(QStringLiteral("gateway_info"), jsonText(gateway));
        co_await storage.writeSys(QStringLiteral("broker_info"), jsonText(broker));
        co_await storage.writeSys(QStringLiteral("user_info"), jsonText(user));
        if (!self)
            co_return;
    }
    _log(kApp, QStringLiteral("pvt config applied: ") + (mode.isEmpty() ? QStringLiteral("platform") : mode));
    co_await _restart();
}

// The timers belong to the service and not to the states, so they would still fire if the map were
// cleared first. Clearing it also ends a _sendCfg that is waiting for its save, since it no longer
// finds its entry. The known values in _cfgValues are kept.
void DeviceService::_cancelCfgSync()
{
    for (CfgSyncState &state : _cfgSync) {
        cancelTimer(state.debounce);
        cancelTimer(state.ackTimer);
    }
    _cfgSync.clear();
    // A stopped device reports nothing more.
    _startConfigSaves.clear();
}
