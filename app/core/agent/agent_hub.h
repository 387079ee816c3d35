#pragma once
// The device service's side of the agent interface: when its gateway runs, which commands agents
// may send and on which areas, the replies they wait for, and the queries they ask. The device
// service owns it and hands it what it needs of itself through AgentHub::Host.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/rate_limiter.h"
#include "core/agent/agent_reply_slot.h"
#include "core/layout/area_layout.h"

class AgentGateway;
class AgentPluginQueries;
class AgentPluginStore;
class AppConfig;
class PluginCatalog;

class AgentHub : public QObject {
    Q_OBJECT
public:
    struct Host {
        // Runs an admitted command exactly as a cloud order; its reply comes back through takeReply.
        std::function<void(const QString &mid, const Json &command)> dispatch;
        // The device's system information, {} without a device.
        std::function<Json()> systemInfo;
        std::function<AreaLayout()> layout;
        std::function<qint64()> deviceId;
        std::function<QString()> lanIp;
        std::function<QString(const QString &area)> areaState;
        // The service log (tag "APP") and its listeners.
        std::function<void(const QString &text)> log;
        std::function<void()> notify;
        // The local plugin drafts and the cloud catalog the plugin methods use (not owned).
        AgentPluginStore *pluginStore = nullptr;
        PluginCatalog *pluginCatalog = nullptr;
    };

    AgentHub(AppConfig *config, Host host, QObject *parent = nullptr);
    ~AgentHub() override;

    // Brings the gateway in line with the settings; overlapping calls run one after the other.
    QCoro::Task<> sync();
    QCoro::Task<> closeGateway();
    // The service stops: the gateway closes without waiting and every waiting command is answered.
    void stop();

    QCoro::Task<QString> onAgentOrder(QString mid, Json command);
    QCoro::Task<Json> onAgentQuery(QString method, Json params);
    QCoro::Task<> previewAgentWorkspace();
    // Opens the default area and previews a local plugin draft there; a failure, or a refusal of the
    // preview command, goes to the caller.
    QCoro::Task<> previewAgentPlugin(QString name);

    // The slot waiting under an order's mid, taken out; none for a mid no agent waits on.
    std::shared_ptr<AgentReplySlot> takeReply(const QString &mid);
    // Mids under which agent commands run: their replies never leave for the cloud.
    static bool isAgentMid(const QString &mid);
    // The mid the agent sent, for a mid an agent command runs under.
    static QString agentMidOf(const QString &orderMid);

    void broadcast(const Json &event);
    // A page's interaction with the agent workspace, pushed to the agents as "agent.interaction".
    // Pages report at will, so like the other page reports these are limited (a budget of their
    // own): false, and nothing pushed, when the limit is reached.
    bool reportInteraction(const QString &area, const Json &data);
    // Progress of an agent's command, to every agent under the agent's own mid.
    void progress(const QString &orderMid, const Json &fields);

    bool running() const;
    int clientCount() const;
    int port() const;
    AgentGateway *gateway() const { return _gateway; }

    static constexpr int kMidMemory = 201;
    static constexpr int kInteractionsPerWindow = 30;
    static constexpr qint64 kInteractionWindowMs = 60'000;

private:
    friend class DeviceServiceTestAccess;

    QCoro::Task<> _syncOnce();
    void _answerWaiting();
    QCoro::Task<QString> _dispatch(QString mid, Json command);
    Json _agentInfo() const;
    std::optional<Json> _answerQuery(const QString &method) const;
    static std::optional<std::pair<Json, QString>> _workspaceCommand(const QString &method, const QString &area,
                                                                     const Json &params);
    QCoro::Task<Json> _agentWorkspaceCommand(QString area, Json command, QString tag);
    Json _describeScreen() const;

    AppConfig *_config;
    Host _host;
    // Waiting agent commands by the mid they run under, and the most recent of those mids.
    QHash<QString, std::shared_ptr<AgentReplySlot>> _agentReplies;
    QStringList _agentMids;
    RateLimiter _interactionLimiter{kInteractionsPerWindow, kInteractionWindowMs};
    std::unique_ptr<AgentPluginQueries> _plugins;
    AgentGateway *_gateway = nullptr; // a child of the hub
    QString _agentGatewayToken;
    qint64 _orderSerial = 0;
    bool _syncing = false;
    bool _syncAgain = false;
};
