/*
 * Keeps at most one AgentGateway in step with the settings and answers what agents send through
 * it. _syncAgentServer serialises the work, _syncOnce compares settings and gateway and closes,
 * creates or starts it, and the gateway calls back into the query and order methods, which both
 * record the message first. The coroutines hold a QPointer to the service or gateway, because
 * either may be destroyed while they are suspended.
 */
#include "remote/remote_agent_service.h"

#include "base/failure.h"
#include "base/run_log.h"
#include "base/signal_wait.h"
#include "core/agent/agent_gateway.h"
#include "core/remote/file_host.h"
#include "core/settings/app_config.h"

#include <QDateTime>

RemoteAgentService::RemoteAgentService(AppConfig *config, qint64 deviceId, QObject *parent)
    : QObject(parent), _config(config), _deviceId(deviceId)
{}

RemoteAgentService::~RemoteAgentService()
{
    if (QPointer<AgentGateway> server = _agentServer) {
        _agentServer = nullptr;
        // Without a parent the gateway is not deleted along with this object's children; it lives
        // until the event loop runs deleteLater, after close() has been started.
        server->setParent(nullptr);
        server->close();
        server->deleteLater();
    }
}

QCoro::Task<> RemoteAgentService::_syncAgentServer()
{
    QPointer<RemoteAgentService> self(this);
    // Callers arriving during a sync share one further pass: if B and C come while A runs, A loops
    // once more and _synced releases both.
    if (_syncing) {
        _syncAgain = true;
        co_await SignalWait(30000).on(this, &RemoteAgentService::_synced, 1);
        co_return;
    }
    _syncing = true;
    do {
        // Cleared before the pass, so a request made while it runs is seen by the loop condition.
        _syncAgain = false;
        co_await _syncOnce();
        if (!self)
            co_return;
    } while (_syncAgain);
    // Reset before the signal, so a caller woken by it can start a new sync instead of waiting.
    _syncing = false;
    Q_EMIT _synced();
}

QCoro::Task<> RemoteAgentService::_closeServer()
{
    QPointer<AgentGateway> server = _agentServer;
    // Detached before the wait, so other code sees no gateway rather than one that is closing.
    _agentServer = nullptr;
    if (!server)
        co_return;
    co_await server->close();
    if (server)
        server->deleteLater();
}

QCoro::Task<> RemoteAgentService::_syncOnce()
{
    QPointer<RemoteAgentService> self(this);
    if (!_config->agentEnabled || _config->mode != QLatin1String("remote")) {
        co_await _closeServer();
        if (self)
            _agentServerToken.clear();
        co_return;
    }
    // A gateway started with another token is replaced, not updated; the new one is created below.
    if (_agentServer && _agentServerToken != _config->agentToken)
        co_await _closeServer();
    if (!self)
        co_return;
    if (!_agentServer) {
        _agentServer = AgentGateway::forSettings(
            _config,
            [this](QString mid, Json command) { return _remoteAgentOrder(std::move(mid), std::move(command)); },
            [this](QString method, Json params) { return _remoteAgentQuery(std::move(method), std::move(params)); },
            this);
    }
    // Set on every pass before start(), so a gateway that was kept gets the current port setting
    // too.
    _agentServer->basePort = _config->agentBasePort;
    _agentServerToken = _config->agentToken;
    QPointer<AgentGateway> server = _agentServer;
    try {
        co_await server->start();
    } catch (...) {
        // Logged and not passed on: an exception leaving here would skip the reset of _syncing,
        // and later callers would only wait. The gateway object stays, and the next sync calls
        // start() again.
        RunLog::writeDev(QStringLiteral("[AGENT] remote server failed: ") + failureText(std::current_exception()));
    }
}

void RemoteAgentService::_recordAgentMessage(const QString &method, const Json &params)
{
    _agentMessages.insert(
        _agentMessages.begin(),
        Json{{"method", method.toStdString()}, {"params", params}, {"ts", QDateTime::currentMSecsSinceEpoch()}});
    // The new entry is already in front, so at 51 entries the oldest, at the back, goes.
    while (_agentMessages.size() > size_t(kLogLimit))
        _agentMessages.erase(_agentMessages.end() - 1);
    RunLog::writeDev(QStringLiteral("[AGENT] remote received ") + method);
}

// Without a gateway the docs address carries port 0.
Json RemoteAgentService::_remoteAgentInfo() const
{
    const int port = _agentServer ? _agentServer->port : 0;
    return Json{{"id", _deviceId},
                {"mode", "remote"},
                {"sessionToken", _config->agentToken.toStdString()},
                {"docs", QStringLiteral("http://127.0.0.1:%1/agent/v1/docs").arg(port).toStdString()}};
}

QCoro::Task<Json> RemoteAgentService::_remoteAgentQuery(QString method, Json params)
{
    _recordAgentMessage(method, params);
    if (method == QLatin1String("hello"))
        co_return _remoteAgentInfo();
    if (method == QLatin1String("ping"))
        co_return Json{{"ok", true}, {"ts", QDateTime::currentMSecsSinceEpoch()}};
    // An unknown method is acknowledged by name, not refused.
    co_return Json{{"ok", true}, {"received", true}, {"method", method.toStdString()}};
}

QCoro::Task<QString> RemoteAgentService::_remoteAgentOrder(QString mid, Json command)
{
    Q_UNUSED(mid);
    _recordAgentMessage(QStringLiteral("command"), command);
    co_return QStringLiteral("{\"ret\":\"ok\",\"received\":true}");
}

QCoro::Task<Json> RemoteAgentService::_agentAddress()
{
    QPointer<RemoteAgentService> self(this);
    const QString lanIp = co_await FileHost::lanIpFor();
    if (!self)
        co_return Json::object();
    // Without a gateway the configured port is shown, so there is an address to display while
    // agents are off.
    const int port = _agentServer ? _agentServer->port : _config->agentBasePort;
    const QString base = lanIp + QLatin1Char(':') + QString::number(port);
    co_return Json{{"enabled", _config->agentEnabled},
                   {"port", port},
                   {"clients", _agentServer ? _agentServer->clientCount() : 0},
                   {"url", (QStringLiteral("ws://") + base + QStringLiteral("/agent/v1")).toStdString()},
                   {"docs", (QStringLiteral("http://") + base + QStringLiteral("/agent/v1/docs")).toStdString()}};
}

QCoro::Task<QString> RemoteAgentService::_agentPrompt()
{
    QPointer<RemoteAgentService> self(this);
    co_await _config->newAgentPairCode();
    if (!self)
        co_return QString();
    // Copied before the next suspension, so the text carries the code read right after it was
    // made.
    const QString code = _config->agentPairCode;
    const Json address = co_await _agentAddress();
    // Must precede the lookups below: if the service is gone, address is an empty object without
    // these keys.
    if (!self)
        co_return QString();
    const QString docs = qstr(address["docs"]);
    const QString url = qstr(address["url"]);
    co_return QStringLiteral("请作为我的光帆遥控助手。若你的运行环境能访问我的局域网，先阅读 ") + docs
        + QStringLiteral("，再连接 ") + url + QStringLiteral("，使用一次性配对码 ") + code
        + QStringLiteral("；保存 hello 返回的 sessionToken，并发送 hello 和 ping。若无法访问局域网，请生成可点击的 "
                         "Markdown 深链：[在光帆中确认并执行](glimmerpane://remote/"
                         "run?id=<屏幕ID>&command=<URL编码的JSON命令>)。命令使用文档中的 "
                         "web/image/video/audio/text/document/plugin/control "
                         "等格式。缺少屏幕 ID、媒体 URL 或必要参数时先向我询问。深链会打开遥控器，由我确认后执行。");
}

AgentGateway *RemoteAgentService::gateway() const
{
    return _agentServer;
}
