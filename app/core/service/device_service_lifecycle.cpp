// Construction, start and stop of the native device, restarts, the service log and the read-only
// properties the user interface reads.
#include "core/service/device_service.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <cstdlib>

#include "binding/src/device.h"
#include "core/settings/app_config.h"
#include "base/clock.h"
#include "base/failure.h"
#include "core/service/display_controller.h"
#include "core/renderer/ipc_server.h"
#include "core/content/media_cache.h"
#include "core/discovery/discovery_server.h"
#include "core/remote/file_host.h"
#include "core/renderer/renderer_manager.h"
#include "core/reports/device_profile.h"
#include "core/updates/application_updater.h"
#include "core/updates/remote_package_road.h"
#include "base/run_log.h"
#include "platform/autostart.h"
#include "platform/binding_preferences.h"
#include "platform/memory_release.h"
#include "platform/windows_layout.h"
#include "core/plugins/agent_plugin_store.h"
#include "core/plugins/cloud_exchange.h"
#include "core/plugins/plugin_catalog.h"
#include "platform/preference_store.h"
#include "platform/self_restart.h"

namespace {

// The configuration items the device mirrors to the cloud: name, type code, id.
struct ConfigItem {
    // The same name keys three steps in start: registering the item, matching incoming values and
    // saving the current one.
    const char *name;
    int type;
    int id;
};
// The ids run from 1 to 13 without a gap or a repeat. An item added here is registered by start,
// but its value is saved at start only if its name is also in the list further down in start.
constexpr ConfigItem kConfigItems[] = {
    {"autorun", 2, 1},     {"restore", 2, 2},       {"ctrlcode", 8, 3},    {"speech_engine", 8, 4},
    {"speech_lang", 4, 5}, {"speech_volume", 4, 6}, {"speech_rate", 4, 7}, {"bgm_volume", 4, 8},
    {"bgm_duck", 6, 9},    {"orientation", 10, 10}, {"locale", 6, 11},     {"cache", 2, 12},
    {"reopen", 2, 13},
};

// "online" for SysState.online: the state's name is what the status shows.
QString stateName(SysState state)
{
    // For "SysState.online" the dot is at index 8, so the text from index 9 is kept. Without a dot
    // indexOf gives -1 and mid(0) returns the whole string.
    const QString full = toString(state);
    return full.mid(full.indexOf(u'.') + 1);
}

// Default for listInterfaces, which _detectLanIp reads. An interface left without addresses is
// still returned with an empty list, so the reader has to skip it.
QList<std::pair<QString, QStringList>> systemInterfaces()
{
    QList<std::pair<QString, QStringList>> found;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        if (interface.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        QStringList addresses;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            // Link-local addresses belong to a single network segment, so they are no use as an
            // address to announce to other machines.
            if (ip.isLinkLocal() || ip.isLoopback())
                continue;
            if (ip.protocol() != QAbstractSocket::IPv4Protocol && ip.protocol() != QAbstractSocket::IPv6Protocol)
                continue;
            addresses << ip.toString();
        }
        found.append({interface.name(), addresses});
    }
    return found;
}

// Addresses of files hosted on the local network: loopback and the private IPv4 ranges.
bool isLanHost(const QString &host)
{
    // The second number must be 16 to 31 and be followed by a dot: a host starting with 172.20.
    // matches through 2\d, while 172.32. and 172.160. do not. The test is on the text alone; no
    // name is looked up.
    static const QRegularExpression range172(QStringLiteral("^172\\.(1[6-9]|2\\d|3[01])\\."));
    return host == QLatin1String("127.0.0.1") || host.startsWith(QLatin1String("10."))
           || host.startsWith(QLatin1String("192.168.")) || range172.match(host).hasMatch();
}

} // namespace

std::optional<DisplaySpec> AreaSpecs::value(const QString &area) const
{
    // Looks the area up through _index; an unknown area gives nullopt, so callers can tell it from
    // a stored spec.
    const qsizetype at = _index(area);
    return at < 0 ? std::nullopt : std::optional<DisplaySpec>(_entries[size_t(at)].second);
}

// A known area is overwritten in place and keeps its position; a new one goes to the end. With
// that each area occurs at most once, which _index relies on when it stops at the first match.
void AreaSpecs::set(const QString &area, const DisplaySpec &spec)
{
    const qsizetype at = _index(area);
    if (at < 0)
        _entries.emplace_back(area, spec);
    else
        _entries[size_t(at)].second = spec;
}

void AreaSpecs::remove(const QString &area)
{
    // Removing an area that is not stored does nothing.
    const qsizetype at = _index(area);
    if (at >= 0)
        _entries.erase(_entries.begin() + at);
}

// Linear search by exact name; -1 stands for absent, so callers test the sign before they use it
// as an index.
qsizetype AreaSpecs::_index(const QString &area) const
{
    for (size_t i = 0; i < _entries.size(); ++i)
        if (_entries[i].first == area)
            return qsizetype(i);
    return -1;
}

DeviceService::DeviceService(AppConfig *config, DisplayController *display, RendererManager *renderers, QObject *parent)
    : QObject(parent), _config(config), _display(display), _renderers(renderers)
{
    _memoryRelease = new MemoryRelease(2000, this);
    // These three members are plain functions that can be replaced after construction; the code
    // below reads them at the time of the call.
    startDetached = [](const QString &program) {
        QString error;
        // Past this the old process is taken to hang; the new one then hands over to it and ends.
        constexpr int waitLimitMs = 10'000;
        // A start that fails is thrown as a Failure carrying the reason, which _restartSelf
        // catches and writes to the log.
        if (!startAfterExit(program, {}, waitLimitMs, &error))
            throw Failure(error);
        return true;
    };
    exitProcess = [](int code) { std::exit(code); };
    listInterfaces = systemInterfaces;

    // This handler sits in a static slot that does not belong to the service, so it holds a
    // QPointer and does nothing once the service is gone.
    MediaCache::onError = [self = QPointer<DeviceService>(this)](const QString &url, const QString &reason) {
        if (self)
            self->_onMediaError(url, reason);
    };
    // Activity without an area has no renderer it could be sent to, so it is dropped before the
    // message is built.
    connect(MediaCache::events(), &MediaCacheEvents::activity, this, [this](const MediaCacheActivity &activity) {
        if (activity.area.isEmpty())
            return;
        _renderers->ipc()->send(activity.area, Json{{"cmd", "cache_activity"},
                                                    {"url", activity.url.toStdString()},
                                                    {"stage", mediaCacheStageName(activity.stage).toStdString()}});
    });

    // The hub reaches the service only through these functions. Each reads the current state when
    // called, so a device replaced by a restart is picked up without building the hub again.
    AgentHub::Host agentHost;
    agentHost.dispatch = [this](const QString &mid, const Json &command) { _onOrder(mid, command); };
    agentHost.systemInfo = [this] {
        // The device's variant map is turned into JSON text and parsed back to get the other Json
        // type. With no device, or with text that does not parse, the answer is an empty object.
        const std::optional<Json> info =
            _device ? parseJson(QJsonDocument::fromVariant(_device->getSystemInfo()).toJson(QJsonDocument::Compact))
                    : std::nullopt;
        return info ? *info : Json::object();
    };
    agentHost.layout = [this] { return _display->layout(); };
    agentHost.deviceId = [this] { return qint64(deviceId()); };
    agentHost.lanIp = [this] { return _lanIp; };
    agentHost.areaState = [this](const QString &area) { return areaState(area); };
    agentHost.log = [this](const QString &text) { _log(QStringLiteral("APP"), text); };
    agentHost.notify = [this] { emit changed(); };
    _pluginStore = std::make_unique<AgentPluginStore>();
    _pluginHttp = std::make_unique<QNetworkAccessManager>();
    // The token is fetched from the settings store at each call, so a later change of account
    // needs no new catalog.
    _pluginCatalog =
        std::make_unique<PluginCatalog>(_pluginHttp.get(), [config] { return cloudUserToken(config->store()); });
    agentHost.pluginStore = _pluginStore.get();
    agentHost.pluginCatalog = _pluginCatalog.get();
    _agents = std::make_unique<AgentHub>(config, std::move(agentHost));
    ApplicationUpdater::Host updateHost;
    updateHost.log = [this](const QString &text) { _log(QStringLiteral("APP"), text); };
    updateHost.closeRenderers = [this] { return _renderers->closeAll(); };
    // Goes through the exitProcess member instead of copying it, so a replacement set later is
    // used here too.
    updateHost.exitProcess = [this](int code) { exitProcess(code); };
    _updates = std::make_unique<ApplicationUpdater>(std::move(updateHost));
    connectRemotePackageRoad();
    // Connected once for the service's lifetime, unlike _syncConfigListener, which start connects.
    connect(_config, &AppConfig::changed, this, [this] { _guardTask(_agents->sync()); });

    IpcServer *ipc = _renderers->ipc();
    ipc->onEvent = [this](const QString &area, const Json &message) { _onRendererEvent(area, message); };
    ipc->onReady = [this](const QString &area) { _onRendererReady(area); };
    ipc->onDisconnect = [this](const QString &area) { _onRendererDisconnect(area); };
    _wireSound();
}

DeviceService::~DeviceService()
{
    // The IPC server is reached through the renderer manager, which was passed in and can outlive
    // the service. The handlers capture this, so they are cleared before stop and before the
    // members are destroyed.
    IpcServer *ipc = _renderers->ipc();
    ipc->onEvent = nullptr;
    ipc->onReady = nullptr;
    ipc->onDisconnect = nullptr;
    MediaCache::onError = nullptr;
    stop();
}

QCoro::Task<> DeviceService::start()
{
    // _device is set before the first co_await, so a second call made while set-up is still
    // running also ends here.
    if (_device)
        co_return;
    // The service can be destroyed while this coroutine is suspended; self is checked after an
    // await before a member is touched.
    QPointer<DeviceService> self(this);
    // Clears what an earlier run left behind, such as timers or a pending config sync, and moves
    // _runs on so that its delayed work is dropped.
    stop();
    _guardTask(_agents->sync());

    // The specs are rebuilt from the saved contents; content that yields no spec leaves its area
    // out, and restoreSessions then has nothing to show there.
    _specs.clear();
    for (const auto &[area, content] : _config->contents.items()) {
        if (const std::optional<DisplaySpec> spec = _specFromContent(content))
            _specs.set(QString::fromStdString(area), *spec);
    }

    // The binding carries its values over from, and falls back to, the Console's preferences.
    BindingPreferences::install();
    // Throws when the library is missing or speaks another interface version.
    auto device = std::make_shared<MorvaneDevice>();
    // Set before the callbacks and the awaits. The local copy keeps the device alive while this
    // coroutine is suspended, and comparing it with _device later shows whether a stop or a
    // restart came in between.
    _device = device;
    device->setProduct();
    device->setActiveCode(_config->activeCode);
    device->onDebug([this](const QString &tag, const QString &text) { _log(tag, text); });
    device->onSystemStateChange([this](SysState current, SysState previous) { _onSystemState(current, previous); });
    for (const ConfigItem &item : kConfigItems)
        device->config().addConfig(QString::fromLatin1(item.name), item.type, item.id);
    device->config().onConfig([this](const QString &name, const QString &value) {
        _cfgAckCheck(name, value);
        // What start saved from the settings may come back after the user changed one: it is the
        // last saved value, but applied it would undo that change.
        if (_startValueEcho(name, value)) {
            // The value is recorded although it is not applied, so _cfgValues still holds what was
            // last saved.
            _cfgValues[name] = value;
            return;
        }
        _applyConfigValue(name, value);
    });
    // start runs again at each restart; UniqueConnection keeps a single connection, so one
    // settings change is not handled several times.
    connect(_config, &AppConfig::changed, this, &DeviceService::_syncConfigListener, Qt::UniqueConnection);
    device->order().onOrderText([this](const QString &mid, const QString &payload) {
        // The size is tested on the raw payload, before _orderPayload converts it.
        if (payload.size() > kLargeOrderChars)
            _memoryRelease->noteLargeWork();
        _onOrder(mid, _orderPayload(payload));
    });
    device->state().onFetch([this] { return _stateFetchAnswer(); });

    // Awaited before discovery is started, because discoveryInfo answers with _lanIp and _lanIps.
    co_await _detectLanIp();
    if (!self || _device != device)
        co_return;

    // The LAN file host starts on first use (by the remote shell); its range follows the settings.
    FileHost::instance().basePort = _config->fileHostBasePort;
    // The discovery endpoint, started without waiting: without a free port the service goes on.
    _discovery = std::make_unique<DiscoveryServer>([this] { return discoveryInfo(); });
    _discovery->basePort = _config->discoveryBasePort;
    _guardTask(_startDiscovery());

    _status = QStringLiteral("boot");
    emit changed();

    int result = 0;
    try {
        result = co_await device->setup();
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        _log(QStringLiteral("APP"), QStringLiteral("setup error: ") + QString::fromUtf8(error.what()));
        // stop clears _device, without which the next start would return at once. The status is
        // set afterwards, and the signal comes last so that listeners read "error".
        stop();
        _status = QStringLiteral("error");
        emit changed();
        co_return;
    }
    // A stop or restart during set-up replaces or clears _device; this run then ends without
    // touching the state of the newer one.
    if (!self || _device != device)
        co_return;
    // Set-up can fail in two ways, by an exception or by a non-zero result; both end in the same
    // stopped state with status "error".
    if (result != 0) {
        _log(QStringLiteral("APP"), QStringLiteral("setup failed: ") + QString::number(result));
        stop();
        _status = QStringLiteral("error");
        emit changed();
        co_return;
    }

    // The items as they stand now, so the cloud can read them; nothing is published.
    co_await _saveDeviceConfig(QStringLiteral("autorun"),
                               Autostart::isEnabled() ? QStringLiteral("1") : QStringLiteral("0"), true);
    if (!self || _device != device)
        co_return;
    for (const char *item : {"restore", "reopen", "ctrlcode", "speech_engine", "speech_lang", "speech_volume",
                             "speech_rate", "bgm_volume", "bgm_duck", "orientation", "locale", "cache"}) {
        const QString name = QString::fromLatin1(item);
        // The control code is taken straight from the settings; the other items use the first of
        // the two forms _cfgForms gives.
        const QString text = name == QLatin1String("ctrlcode") ? _config->controlCode : _cfgForms(name).first;
        // These saves are not awaited, so start goes on while they run; only autorun above is
        // waited for.
        _guardTask(_saveDeviceConfig(name, text, true));
    }

    _syncEnv();
    emit changed();

    // In remote mode no renderer is opened here, even when reopening is switched on.
    if (_config->reopenOnLaunch && _config->mode != QLatin1String("remote"))
        _ensureAllRenderers();
    // From the loop's next turn: a first HTTP request sets up the network stack on the loop for tens
    // of milliseconds, and the device's online report waits for its state fetch there.
    QTimer::singleShot(0, this, [this, run = ++_runs] {
        if (run == _runs)
            _guardTask(checkApplicationUpdate());
    });
}

// Can be called with nothing running: the device and discovery parts are then skipped. It leaves
// _status alone, so callers that need another status set it after this call.
void DeviceService::stop()
{
    ++_runs;
    if (_device) {
        // Moving the pointer out empties _device first, so anything called back during dispose
        // already sees no device, and deviceId gives 0.
        const std::shared_ptr<MorvaneDevice> device = std::move(_device);
        device->dispose();
    }
    if (_discovery) {
        _guardTask(_discovery->close());
        _discovery.reset();
    }
    _agents->stop();
    _clearRefreshTimers();
    _cancelCfgSync();
}

QCoro::Task<> DeviceService::_restart()
{
    stop();
    co_await start();
}

QCoro::Task<> DeviceService::applyBenchId(uint32_t id)
{
    // Must come before _restart, whose stop clears _device; the id is then set on the device that
    // is still registered. Without a device only the restart takes place.
    if (_device)
        _device->setBenchID(id);
    _log(QStringLiteral("APP"), QStringLiteral("bench id set to %1, re-registering").arg(id));
    co_await _restart();
}

void DeviceService::_restartSelf()
{
    _log(QStringLiteral("APP"), QStringLiteral("restart self"));
    // The program is started again by its path and argument list, without a script, once this
    // process has ended: a new instance that found this one still running would hand over and end.
    QTimer::singleShot(restartDelayMs, this, [this] {
        const QString program = _launchPath();
        try {
            // The default startDetached reports failure by throwing; the false branch serves a
            // replacement that returns its result.
            if (!startDetached(program))
                _log(QStringLiteral("APP"), QStringLiteral("restart spawn failed: cannot start ") + program);
        } catch (const std::exception &error) {
            _log(QStringLiteral("APP"), QStringLiteral("restart spawn failed: ") + QString::fromUtf8(error.what()));
        }
        // Reached on every path, including a failed start, which by then has been logged. The
        // successor waits for this process to end, so it has to be started before this line.
        exitProcess(0);
    });
}

QString DeviceService::_launchPath()
{
    // The same program the autostart entry starts.
    return WindowsLayout::launchPath();
}

// The line is clipped once, so file and memory hold the same text. The APP tag selects the
// service's own log; other tags, such as those from the device's debug callback, go to the
// development log.
void DeviceService::_log(const QString &tag, const QString &text)
{
    // Orders can be large: neither the files nor the lines kept in memory hold more than a line's head.
    const QString line = RunLog::clipped(QLatin1Char('[') + tag + QStringLiteral("] ") + text);
    _logLines.append(line);
    if (tag == QLatin1String("APP"))
        RunLog::write(line);
    else
        RunLog::writeDev(line);
    // The oldest lines go first, so the list never holds more than kLogLimit lines once this
    // returns.
    while (_logLines.size() > kLogLimit)
        _logLines.removeFirst();
    emit changed();
}

QCoro::Task<> DeviceService::_startDiscovery()
{
    QPointer<DeviceService> self(this);
    const int port = co_await _discovery->start();
    if (self)
        _log(QStringLiteral("APP"), QStringLiteral("lan discovery port=%1").arg(port));
}

int DeviceService::discoveryPort() const
{
    // 0 means that discovery does not exist or is not running, so callers need no separate check.
    return _discovery && _discovery->isRunning() ? _discovery->port : 0;
}

Json DeviceService::discoveryInfo() const
{
    Json info = Json::object();
    info["id"] = deviceId();
    info["name"] = "Glimmerpane";
    info["version"] = GP_APP_VERSION;
    info["os"] = "linux";
    info["areas"] = _config->layout.areas.size();
    info["bench"] = benchId();
    info["status"] = _status.toStdString();
    // Read at each answer: before the device's set-up the stored mode reads as absent.
    const PvtConfig pvt = readPvtConfig();
    info["mode"] = pvt.mode.isEmpty() ? std::string("platform") : pvt.mode.toStdString();
    // The broker field is present only in broker mode; a reader has to expect it to be missing
    // otherwise.
    if (pvt.mode == QLatin1String("broker"))
        info["broker"] = pvt.broker;
    info["lip"] = _lanIp.toStdString();
    Json addresses = Json::array();
    for (const QString &ip : _lanIps)
        addresses.push_back(ip.toStdString());
    info["lanIps"] = addresses;
    return info;
}

uint32_t DeviceService::deviceId() const
{
    // 0 stands for no device, for instance before start or after stop.
    return _device ? _device->getDeviceID() : 0;
}

uint32_t DeviceService::benchId() const
{
    return _device ? _device->getBenchID() : 0;
}

std::optional<std::pair<QString, QString>> DeviceService::activeRemote() const
{
    if (!_lastRemote)
        return std::nullopt;
    // Whole seconds are compared, so the remainder is cut off: 30,999 ms counts as 30 and is still
    // active, 31,000 ms counts as 31 and is not.
    const qint64 ageSeconds = (Clock::current().nowMs() - _lastRemote->atMs) / 1000;
    if (ageSeconds > 30)
        return std::nullopt;
    return std::make_pair(_lastRemote->id, _lastRemote->name);
}

bool DeviceService::anyAreaOpen() const
{
    return _renderers->hasAnyArea();
}

// Computed from the current layout and screen size at each call. An area that is no longer in the
// layout gives nullopt, which the callers treat as nothing to open or restore.
std::optional<DeviceService::Position> DeviceService::_areaPos(const QString &area) const
{
    const std::optional<AreaDef> def = _display->layout().byName(area);
    if (!def)
        return std::nullopt;
    return def->toPosition(_display->screenWidth, _display->screenHeight);
}

QVariantMap DeviceService::_stateFetchAnswer() const
{
    return QVariantMap{{QStringLiteral("mode"), _config->mode}};
}

void DeviceService::_onSystemState(SysState current, SysState previous)
{
    // The status is stored before the log line, because _log itself emits changed and listeners
    // would otherwise read the old state.
    _status = stateName(current);
    _log(QStringLiteral("APP"), QStringLiteral("state: ") + stateName(previous) + QStringLiteral(" -> ") + _status);
    emit changed();
    if (current == SysState::online) {
        _guardTask(reportControlCode());
        // The home page shows the profile: it reads the service again once the profile is in. Asked
        // from the loop's next turn: a first HTTP request sets up the network stack for tens of
        // milliseconds, and the online report's state fetch, right behind this call, would wait.
        QTimer::singleShot(0, this, [this, code = _config->controlCode, id = qint64(deviceId())] {
            // The values are passed as parameters, not captures: parameters are copied into the
            // coroutine's frame, while the captures of this temporary lambda would be gone after
            // the first suspension.
            _guardTask([](QPointer<DeviceService> self, QString code, qint64 id) -> QCoro::Task<> {
                co_await DeviceProfile::refresh(code, id);
                if (self)
                    emit self->changed();
            }(this, code, id));
        });
    }
}

QCoro::Task<std::optional<ApplicationEdition>> DeviceService::checkApplicationUpdate()
{
    return _updates->check();
}

QCoro::Task<> DeviceService::acceptApplicationUpdate()
{
    return _updates->accept();
}

void DeviceService::dismissApplicationUpdate()
{
    _updates->dismiss();
}

std::optional<ApplicationEdition> DeviceService::pendingUpdate() const
{
    return _updates->pending();
}

void DeviceService::setUpdateHook(std::function<void(const ApplicationEdition &)> hook)
{
    _updates->updateHook = std::move(hook);
}

void DeviceService::_onMediaError(const QString &url, const QString &reason)
{
    const QUrl parsed(url);
    // Only files hosted on the local network are reported; errors from other hosts end here.
    if (!isLanHost(parsed.host()))
        return;
    const QStringList segments = parsed.path().split(u'/', Qt::SkipEmptyParts);
    // A path such as /f/abc/pic.png splits into "f", "abc" and "pic.png", and "abc" is reported as
    // the id. At least two segments are needed, because segments[1] is read below.
    if (segments.size() < 2 || segments[0] != QLatin1String("f"))
        return;
    _reportEvent(
        Json{{"name", "resource"},
             {"data", Json{{"id", segments[1].toStdString()}, {"status", "error"}, {"error", reason.toStdString()}}}});
}

void DeviceService::_onRendererReady(const QString &area)
{
    _log(QStringLiteral("APP"), QStringLiteral("renderer ") + area + QStringLiteral(" ready"));
    _reportEvent(Json{{"name", "open"}, {"area", area.toStdString()}});
    emit changed();
}

void DeviceService::_onRendererDisconnect(const QString &area)
{
    _log(QStringLiteral("APP"), QStringLiteral("renderer ") + area + QStringLiteral(" disconnected"));
    // The hidden mark and the audio state of the area are dropped before its state is reported, so
    // that the report does not describe a renderer that has gone.
    _hiddenAreas.remove(area);
    _forgetAreaAudio(area);
    _reportEvent(Json{{"name", "close"}, {"area", area.toStdString()}});
    _reportAreaState(area);
    emit changed();
}
