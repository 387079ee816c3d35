#pragma once
// The Console's central service: it runs the native device through the binding, answers every order
// exactly once, turns area and control orders into renderer work and reports what the areas do.
// One class; its member functions live in device_service_<concern>.cpp.
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "binding/src/types.h"
#include "core/layout/area_layout.h"
#include "core/commands/control_command.h"
#include "core/commands/device_command.h"
#include "core/layout/display_spec.h"
#include "base/json.h"
#include "base/rate_limiter.h"
#include "core/agent/agent_hub.h"
#include "core/commands/screen_command.h"
#include "core/updates/application_edition.h"

class AgentPluginStore;
class AppConfig;
class ApplicationUpdater;
class Bgm;
class DiscoveryServer;
class PluginCatalog;
class QNetworkAccessManager;
class DisplayController;
class MorvaneDevice;
class QTimer;
class MemoryRelease;
class RendererManager;
class Tts;

// What each area shows now, in the order the areas were first given a spec.
class AreaSpecs {
public:
    bool contains(const QString &area) const { return _index(area) >= 0; }
    std::optional<DisplaySpec> value(const QString &area) const;
    void set(const QString &area, const DisplaySpec &spec);
    void remove(const QString &area);
    void clear() { _entries.clear(); }
    qsizetype size() const { return qsizetype(_entries.size()); }
    const std::vector<std::pair<QString, DisplaySpec>> &entries() const { return _entries; }

private:
    qsizetype _index(const QString &area) const;
    std::vector<std::pair<QString, DisplaySpec>> _entries;
};

class DeviceService : public QObject {
    Q_OBJECT
public:
    using Position = std::array<int, 5>;
    // Publishes a payload text on one of the device's topics under a mid ("" for none); true when sent.
    using Publisher = std::function<bool(SysTopic topic, const QString &payload, const QString &mid)>;

    struct RemoteRecord {
        QString id;
        QString name;
        qint64 atMs = 0;
    };

    // The native library's private-network settings as stored.
    struct PvtConfig {
        Json broker = Json::object();
        Json gateway = Json::object();
        QString mode;
        Json user = Json::object();
    };

    DeviceService(AppConfig *config, DisplayController *display, RendererManager *renderers, QObject *parent = nullptr);
    ~DeviceService() override;

    // ---- operations (each defined in the file of its concern, named below) ----
    QCoro::Task<> start();
    void stop();
    QCoro::Task<> applyBenchId(uint32_t id);
    QString status() const { return _status; }
    QStringList logs() const { return QStringList(_logLines.begin(), _logLines.end()); }
    uint32_t deviceId() const;
    uint32_t benchId() const;
    std::optional<std::pair<QString, QString>> activeRemote() const;
    bool anyAreaOpen() const;
    QString lanIp() const { return _lanIp; }
    // The port of the running discovery endpoint, 0 when none runs.
    int discoveryPort() const;
    // What the discovery endpoint answers, built anew at each call.
    Json discoveryInfo() const;
    QStringList lanIps() const { return _lanIps; }

    // Completes once the mode is saved; throws when it cannot be.
    QCoro::Task<> applyWorkMode(QString mode);
    void reportMode(const QString &mode);
    // True for a moment after an order changed the work mode: that change is not reported back.
    bool modeFromOrder() const { return _modeFromOrder; }
    QCoro::Task<> enterDisplay();
    QCoro::Task<> restoreSessions(bool force = false);
    // The speech engine the settings choose, made ready (device_service_sound.cpp).
    void applySpeechEngine();
    QCoro::Task<bool> ttsReady();

    QCoro::Task<> applyLayout(AreaLayout layout);
    QCoro::Task<> openArea(QString area);
    QCoro::Task<> closeArea(QString area);
    QCoro::Task<> showArea(QString area);
    QCoro::Task<> hideArea(QString area);
    QCoro::Task<> clearAreaContent(std::optional<QString> area);
    QCoro::Task<> openAllAreas();
    QCoro::Task<> closeAllAreas();
    QString areaState(const QString &area) const;
    bool isAreaOpen(const QString &area) const;
    void pushRendererTitle(const QString &area);
    void pushRendererTitles();
    QCoro::Task<std::optional<int>> setCacheEnabled(bool enabled);

    QCoro::Task<> reportLocalConfig(bool enabled);
    QCoro::Task<> reportControlCode();
    QCoro::Task<> setControlCodeEnabled(bool on);
    PvtConfig readPvtConfig() const;
    // The stored access mode alone (read on every refresh of the window, so without the records).
    QString pvtMode() const;
    QCoro::Task<> applyPvtConfig(Json broker, Json gateway, QString mode, Json user);

    // ---- application updates (the updater in core/updates does the work) ----
    // The applicable edition (kept pending and handed to the update hook), or nothing.
    QCoro::Task<std::optional<ApplicationEdition>> checkApplicationUpdate();
    // Installs the pending edition and ends the Console; throws when none is pending or it fails.
    QCoro::Task<> acceptApplicationUpdate();
    void dismissApplicationUpdate();
    std::optional<ApplicationEdition> pendingUpdate() const;
    // Where a pending edition is presented; an empty function removes the hook.
    void setUpdateHook(std::function<void(const ApplicationEdition &)> hook);
    ApplicationUpdater &updates() { return *_updates; }

private:
    // Tests reach the internal steps and state through it (tests/service/device_service_test_access.h).
    friend class DeviceServiceTestAccess;

    // ---- life cycle (device_service_lifecycle.cpp) ----
    QCoro::Task<> _restart();
    void _restartSelf();
    static QString _launchPath();
    void _log(const QString &tag, const QString &text);
    QCoro::Task<> _startDiscovery();

    std::optional<Position> _areaPos(const QString &area) const;
    QVariantMap _stateFetchAnswer() const;
    void _onSystemState(SysState current, SysState previous);
    void _onMediaError(const QString &url, const QString &reason);
    void _onRendererReady(const QString &area);
    void _onRendererDisconnect(const QString &area);

    // ---- dispatch (device_service_dispatch.cpp) ----
    void _onOrder(const QString &mid, const Json &payload);
    // The payload of an order text as the binding hands it over: none when empty, the decoded value
    // for an object, a list or a text, else the text itself.
    static Json _orderPayload(const QString &text);
    void _reply(const QString &mid, const QString &replyText);
    void _reply(const QString &mid, const Json &reply);
    // Counts the order as answered; the agent's slot waiting for it, if any.
    std::shared_ptr<AgentReplySlot> _settleReply(const QString &mid);
    void _replyError(const QString &mid, const QString &message);
    void _reportEvent(const Json &event);
    QCoro::Task<> _replyLan(QString mid);
    void _deliverPluginCall(const QString &mid, const QStringList &areas, const Json &pluginCommand);

    // ---- controls and renderer delivery (device_service_controls.cpp) ----
    // The areas of a web or control order, in turn; answered once the contents are saved.
    QCoro::Task<> _runOnRenderers(QString mid, QStringList areas, DeviceCommand command,
                                  QList<ControlCommand> controls);
    // page: the page already built for a page key in the command's spec.
    std::pair<std::optional<QString>, std::optional<QString>>
    _execOnRenderer(const QString &area, const DeviceCommand &command, const QList<ControlCommand> &controls,
                    const std::optional<DisplaySpec> &page = std::nullopt);
    std::optional<QString> _execControl(const QString &area, const ControlCommand &control);
    static bool _controlApplies(ControlAction action, const std::optional<QString> &type);
    std::optional<QString> _areaContentType(const QString &area) const;
    void _sendOrQueue(const QString &area, const Json &command);
    void _sendToPage(const QString &area, const Json &pageCommand);
    void _setRefreshInterval(const QString &area, qint64 seconds);
    void _clearRefreshTimers();
    void _refreshArea(const QString &area);
    QCoro::Task<> _showDisplay(QString area, Position position, DisplaySpec spec);

    // ---- work modes, display entry, environment, LAN address (device_service_modes.cpp) ----
    // Makes sure every area of the layout has its renderer at its position (not waited).
    void _ensureAllRenderers();
    void _syncEnv();
    QCoro::Task<> _detectLanIp();

    // ---- screen and area orders (device_service_areas.cpp) ----
    QCoro::Task<> _onScreenOrder(QString mid, Json value);
    void _reportAreaState(const QString &area);
    void _checkTransition(ScreenAction action, const QString &area) const;
    QCoro::Task<> _restoreArea(QString area, Position position, DisplaySpec spec);
    void _syncRenderers(const AreaLayout &layout);
    QCoro::Task<> _runScreenAction(QString mid, ScreenCommand command);

    // ---- renderer events (device_service_renderer_events.cpp) ----
    void _onRendererEvent(const QString &area, const Json &message);
    void _flushRenderer(const QString &area);
    void _onUserReport(const QString &area, const Json &message);

    // ---- content helpers the area and control orders share (device_service_content.cpp) ----
    static std::optional<DisplaySpec> _specFromContent(const Json &content);
    QCoro::Task<DisplaySpec> _materializeSpec(DisplaySpec spec, QString area);
    // The page of a page key, built and stored; throws when it cannot be.
    QCoro::Task<DisplaySpec> _buildPage(DisplaySpec spec, QString area);
    QStringList _targets(const ScreenCommand &command) const;
    void _reportContent(const QString &area, bool cleared = false);
    void _evictIfNoCache(const DisplaySpec &spec);
    QCoro::Task<> _showPlugin(QString area, DisplaySpec spec);
    void _onContentCommand(const QString &mid, const QString &type, const Json &value);
    void _onCacheOrder(const QString &mid, const Json &value);
    QCoro::Task<> _renderContent(QString mid, QString area, QString type, Json params);
    // False (and answered) when the area is gone; the caller saves the contents and answers.
    bool _applyDisplay(const QString &mid, const QString &area, const DisplaySpec &spec, const QString &key);
    void _setContentParams(const QString &area, const QString &type, const Json &params);
    QCoro::Task<Json> _localizeMediaParam(Json params, QString area);
    QString _fallbackArea() const;

    // ---- configuration sync with the cloud, control code, private network (device_service_config.cpp) ----
    // Per synced item: the pause before sending and the wait for the echo.
    struct CfgSyncState {
        QTimer *debounce = nullptr;
        std::optional<QString> pending;
        std::optional<Json> pendingValue;
        QTimer *ackTimer = nullptr;
        std::optional<QString> sent;
        std::optional<QString> rollback;
    };
    void _syncConfigListener();
    void _queueCfg(const QString &name, const QString &text, const Json &value);
    QCoro::Task<> _sendCfg(QString name);
    void _cfgAckTimeout(const QString &name);
    void _cfgAckCheck(const QString &name, const QString &value);
    // The library reports the values start saved back like the cloud's writes; true (and forgotten)
    // for one of those.
    bool _startValueEcho(const QString &name, const QString &value);
    void _applyConfigValue(const QString &name, const QString &value);
    std::pair<QString, Json> _cfgForms(const QString &name) const;
    // fromStart: the value start saves as the settings stand; its report is not applied back.
    QCoro::Task<bool> _saveDeviceConfig(QString name, QString text, bool fromStart = false);
    // A control code from the cloud: stored when the settings accept it, then reported back.
    QCoro::Task<> _applyCloudControlCode(QString code);
    // The items mirrored both ways, in the order a settings change queues them.
    static const QStringList kSyncedItems;

    // ---- speech and music (device_service_sound.cpp) ----
    void _onSpeechOrder(const QString &mid, const Json &value);
    void _onBgmOrder(const QString &mid, const Json &value);
    void _onAreaAudioState(const QString &area, bool playing);
    QCoro::Task<> _enqueueSpeech(QString mid, QString text, QString lang, int volume, int repeat, double rate);
    void _reportSpeechProgress(const QString &mid, const QString &status, const QString &progress,
                               const QString &error = {});
    void _forgetAreaAudio(const QString &area);
    void _applyDucking();
    void _wireSound();
    Tts *_tts = nullptr;
    Bgm *_bgm = nullptr;
    QTimer *_duckTimer = nullptr;
    int duckRestoreMs = 5000;

public:
    // ---- agents (the hub in core/agent does the work) ----
    QCoro::Task<QString> _onAgentOrder(QString mid, Json command) { return _agents->onAgentOrder(mid, command); }
    QCoro::Task<Json> _onAgentQuery(QString method, Json params) { return _agents->onAgentQuery(method, params); }
    QCoro::Task<> _syncAgentGateway() { return _agents->sync(); }
    QCoro::Task<> previewAgentWorkspace() { return _agents->previewAgentWorkspace(); }
    // Opens the default area and previews the local plugin draft there (the plugin editor's preview).
    QCoro::Task<> previewAgentPlugin(QString name) { return _agents->previewAgentPlugin(std::move(name)); }
    // The local plugin drafts and the cloud catalog (core/plugins).
    AgentPluginStore &pluginStore() { return *_pluginStore; }
    PluginCatalog &pluginCatalog() { return *_pluginCatalog; }
    int agentPort() const { return _agents->port(); }
    int agentClientCount() const { return _agents->clientCount(); }
    AgentHub &agents() { return *_agents; }

    // ---- seams: what tests replace ----
    // Where replies and events leave for the cloud; the device's own publish unless replaced.
    Publisher publisher;
    // How a program restart starts the program again and ends this one.
    std::function<bool(const QString &program)> startDetached;
    std::function<void(int code)> exitProcess;
    int restartDelayMs = 500;
    int modeFlagMs = 500;
    // The pause after a settings change before an item is sent, and the wait for its echo.
    int cfgDebounceMs = 1000;
    int cfgAckMs = 3000;
    // The machine's interfaces as (name, addresses) in the system's order; the real list unless replaced.
    std::function<QList<std::pair<QString, QStringList>>()> listInterfaces;

    // What a renderer's "restore_console" event does; nothing unless set.
    std::function<void()> onRestoreConsole;

private:
    // ---- state ----
    AppConfig *_config;
    DisplayController *_display;
    RendererManager *_renderers;
    AreaSpecs _specs;
    QHash<QString, QTimer *> _refreshTimers;
    // Shared so that a set-up in progress keeps its device while a stop drops the field.
    std::shared_ptr<MorvaneDevice> _device;
    // Counts starts and stops: a step a start left for later does not run after a stop.
    quint64 _runs = 0;
    RateLimiter _reportLimiter{30, 60000};
    // Before the hub, which uses them: destroyed after it.
    std::unique_ptr<AgentPluginStore> _pluginStore;
    std::unique_ptr<QNetworkAccessManager> _pluginHttp;
    std::unique_ptr<PluginCatalog> _pluginCatalog;
    std::unique_ptr<AgentHub> _agents;
    std::unique_ptr<DiscoveryServer> _discovery;
    std::unique_ptr<ApplicationUpdater> _updates;
    QString _status = QStringLiteral("boot");
    QList<QString> _logLines;
    QHash<QString, QList<Json>> _areaQueues;
    QHash<QString, QString> _cfgValues;
    QHash<QString, CfgSyncState> _cfgSync;
    // Values start saved whose report has not come back yet, oldest first.
    QHash<QString, QStringList> _startConfigSaves;
    bool _modeFromOrder = false;
    QString _lanIp;
    QStringList _lanIps;
    std::optional<RemoteRecord> _lastRemote;
    QHash<QString, int> _areaAudio;
    QSet<QString> _hiddenAreas;

    static constexpr int kLogLimit = 200;
    // Orders above this size (in characters) are large work: see MemoryRelease.
    static constexpr qsizetype kLargeOrderChars = 64 * 1024;
    MemoryRelease *_memoryRelease = nullptr;
    // The content orders, in the order the dispatcher tests them.
    static constexpr const char *kContentTypes[] = {"image", "document", "video", "audio", "text"};

signals:
    // Listeners (the user interface) read the service again.
    void changed();

private:
    // Orders still owed a reply, by mid; a failure that escapes a handler answers them.
    QHash<QString, int> _unanswered;
    QCoro::Task<> _guardOrder(QString mid, QCoro::Task<> handler);
    // Work started without waiting: a failure it ends with is logged, not lost.
    QCoro::Task<> _guardTask(QCoro::Task<> task);
    // The same for work whose result nobody reads.
    template <typename T>
    QCoro::Task<> _guardTask(QCoro::Task<T> task)
    {
        return _guardTask(_dropResult(std::move(task)));
    }
    template <typename T>
    static QCoro::Task<> _dropResult(QCoro::Task<T> task)
    {
        co_await std::move(task);
    }
    // Answers the order with reply once every save has ended; the first failed save fails the order.
    QCoro::Task<> _answerOnceSaved(QString mid, std::vector<QCoro::Task<>> saves, Json reply);
    // Saves an order began before it failed otherwise: they go on, and a failed one is logged.
    void _watchSaves(std::vector<QCoro::Task<>> saves);
    void _failOrder(const QString &mid, const QString &text);
    // In remote mode nothing is shown or played: the order is answered with an error, logged as
    // kind + "order rejected: remote mode", and true is returned.
    bool _refusedInRemoteMode(const QString &mid, const char *kind);
    void _removeCachedCopy(const QString &url, const QString &area);
    bool _publish(SysTopic topic, const Json &value, const QString &mid);
    void _dispatch(const QString &mid, Json payload);
    void _dispatchAreaCommand(const QString &mid, const Json &payload);
    // Builds the page of a content and stores it under its key; the page spec that shows it.
    QCoro::Task<DisplaySpec> _storePage(QString type, Json params, QString area, QString key);
    QCoro::Task<> _runCacheOrder(QString mid, Json value);
    void _cancelCfgSync();
};
