#pragma once
// The agent interface of remote mode: agents on the network may connect while the Console is a remote
// control; greetings and pings are answered, commands acknowledged without running them, and what
// agents sent is kept (newest first, 50 entries) for the remote application to show.
#include "base/json.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

class AgentGateway;
class AppConfig;

class RemoteAgentService : public QObject {
    Q_OBJECT
public:
    static constexpr int kLogLimit = 50;

    RemoteAgentService(AppConfig *config, qint64 deviceId, QObject *parent = nullptr);
    // Closes the gateway without waiting.
    ~RemoteAgentService() override;

    // Brings the gateway in line with the settings; syncs never overlap, and a caller returns once
    // a sync that started after its request has ended.
    QCoro::Task<> _syncAgentServer();
    QCoro::Task<Json> _remoteAgentQuery(QString method, Json params);
    QCoro::Task<QString> _remoteAgentOrder(QString mid, Json command);
    void _recordAgentMessage(const QString &method, const Json &params);
    Json _remoteAgentInfo() const;
    QCoro::Task<Json> _agentAddress();
    QCoro::Task<QString> _agentPrompt();

    const Json &messages() const { return _agentMessages; }
    AgentGateway *gateway() const;

Q_SIGNALS:
    void _synced();

private:
    QCoro::Task<> _syncOnce();
    QCoro::Task<> _closeServer();

    AppConfig *_config;
    qint64 _deviceId;
    QPointer<AgentGateway> _agentServer;
    QString _agentServerToken;
    Json _agentMessages = Json::array();
    bool _syncing = false;
    bool _syncAgain = false;
};
