/*
 * Ties the agent gateway to the application. sync opens or closes the gateway to suit the
 * settings, and agents' requests arrive at onAgentOrder and onAgentQuery. An order is admitted,
 * checked against the allowed areas and dispatched under a mid of its own, while its coroutine
 * waits on a slot in _agentReplies until takeReply hands that slot out to be completed. Workspace
 * queries and previews become orders too and so pass the same checks. Closing the gateway
 * completes the waiting slots with an error. Code that resumes after a wait tests a QPointer
 * before touching members, because the hub may be gone.
 */
#include "core/agent/agent_hub.h"

#include <chrono>

#include "base/clock.h"
#include "base/failure.h"
#include "base/signal_wait.h"
#include "core/agent/agent_admission.h"
#include "core/agent/agent_gateway.h"
#include "core/agent/agent_plugin_queries.h"
#include "core/agent/agent_redact.h"
#include "core/settings/app_config.h"
#include "l10n/s.h"

namespace {

// Agent commands run under a mid that no outside peer can send: it starts with a lone surrogate,
// which no text decoded from UTF-8 (cloud orders, agent messages) ever holds. A serial follows, so
// two agents, or one agent twice, under the same mid each get their own reply.
const QChar kAgentMark(0xDC00);

QString replyText(const Json &reply)
{
    return jsonText(reply);
}

QString errorText(const char *message)
{
    return replyText(Json{{"ret", "error"}, {"msg", message}});
}

// Missing and null both read as empty text; a number or other value is read by its text form.
QString param(const Json &params, const char *key)
{
    const Json *value = jsonMember(params, key);
    return value && !value->is_null() ? textForm(*value) : QString();
}

// The area only says where a request goes, so it is kept out of the data handed to the page.
Json withoutArea(const Json &params)
{
    Json fields = Json::object();
    for (const auto &[key, value] : params.items())
        if (key != "area")
            fields[key] = value;
    return fields;
}

} // namespace

AgentHub::AgentHub(AppConfig *config, Host host, QObject *parent)
    : QObject(parent), _config(config), _host(std::move(host))
{
    // Commands from plugin queries come back through this callback, so they meet the same
    // admission and area checks as an agent's own.
    _plugins = std::make_unique<AgentPluginQueries>(
        _host.pluginStore, _host.pluginCatalog, [this](QString area, Json command, QString tag) {
            return _agentWorkspaceCommand(std::move(area), std::move(command), std::move(tag));
        });
}

AgentHub::~AgentHub()
{
    stop();
}

bool AgentHub::running() const
{
    return _gateway && _gateway->isRunning();
}

int AgentHub::clientCount() const
{
    return _gateway ? _gateway->clientCount() : 0;
}

int AgentHub::port() const
{
    // Without a gateway this is the port that would be tried first, not one that is bound.
    return _gateway ? _gateway->port : _config->agentBasePort;
}

// ---- gateway life ----

QCoro::Task<> AgentHub::sync()
{
    if (_syncing) {
        // The run under way takes the newest settings once more when it is done.
        _syncAgain = true;
        co_return;
    }
    QPointer<AgentHub> self(this);
    _syncing = true;
    // Any number of calls during one run lead to just one more run, since they all set the same
    // flag. It is cleared before the settings are read, so a change made during the run is not
    // lost.
    do {
        _syncAgain = false;
        co_await _syncOnce();
        if (!self)
            co_return;
    } while (_syncAgain);
    _syncing = false;
}

QCoro::Task<> AgentHub::_syncOnce()
{
    QPointer<AgentHub> self(this);
    if (!_config->agentEnabled || _config->mode == QLatin1String("remote")) {
        co_await closeGateway();
    } else {
        // Tokens are checked only at the upgrade, so agents let in with the old token would stay
        // connected. Closing the gateway drops them, and a new one is made below.
        if (_gateway && _agentGatewayToken != _config->agentToken)
            co_await closeGateway();
        if (!self)
            co_return;
        if (!_gateway) {
            _gateway = AgentGateway::forSettings(
                _config, [this](QString mid, Json command) { return onAgentOrder(std::move(mid), std::move(command)); },
                [this](QString method, Json params) { return onAgentQuery(std::move(method), std::move(params)); },
                this);
        }
        _gateway->basePort = _config->agentBasePort; // used by the next bind
        // Looked at only when a connection arrives: a lower limit does not disconnect agents that
        // are already in.
        _gateway->maxClients = _config->agentMaxClients;
        _agentGatewayToken = _config->agentToken;
        QPointer<AgentGateway> gateway = _gateway;
        try {
            // Returns at once when the gateway is already listening. If no port is free the
            // gateway object is kept, so the next sync tries to bind again.
            co_await gateway->start();
        } catch (...) {
            if (self)
                _host.log(QStringLiteral("agent server failed: ") + failureText(std::current_exception()));
        }
    }
    if (self)
        _host.notify();
}

QCoro::Task<> AgentHub::closeGateway()
{
    // Without a gateway nothing waits on it: the commands of the Console's own previews run on.
    QPointer<AgentGateway> gateway = _gateway;
    if (!gateway)
        co_return;
    QPointer<AgentHub> self(this);
    // Cleared before the wait, so events sent meanwhile skip the closing gateway and a second call
    // finds nothing to close.
    _gateway = nullptr;
    co_await gateway->close();
    // The gateway is a child of the hub and may have been deleted with it during the wait.
    if (gateway)
        gateway->deleteLater();
    if (!self)
        co_return;
    _agentGatewayToken.clear();
    _answerWaiting();
}

void AgentHub::stop()
{
    if (QPointer<AgentGateway> gateway = _gateway) {
        _gateway = nullptr;
        // Not awaited, as the destructor calls this. close has no point at which it suspends, so
        // its work is done when the call returns.
        gateway->close();
        gateway->deleteLater();
    }
    _agentGatewayToken.clear();
    _answerWaiting();
}

void AgentHub::_answerWaiting()
{
    // The slots are moved aside and both lists emptied before the first completion, so whatever a
    // completed slot sets going finds no stale entries.
    const auto waiting = _agentReplies;
    _agentReplies.clear();
    _agentMids.clear();
    for (const std::shared_ptr<AgentReplySlot> &slot : waiting)
        slot->complete(errorText("agent stopped"));
}

void AgentHub::broadcast(const Json &event)
{
    if (_gateway)
        _gateway->broadcast(event);
}

bool AgentHub::reportInteraction(const QString &area, const Json &data)
{
    // Beyond the limiter's rate a report is dropped, not queued, and the caller learns it from the
    // false.
    if (!_interactionLimiter.tryAcquire())
        return false;
    broadcast(Json{{"name", "agent.interaction"}, {"area", area.toStdString()}, {"data", data}});
    return true;
}

void AgentHub::progress(const QString &orderMid, const Json &fields)
{
    // Agents know only the mid they sent, so the serial form used for the dispatch is undone here.
    if (_gateway)
        _gateway->progress(agentMidOf(orderMid), fields);
}

// ---- commands ----

bool AgentHub::isAgentMid(const QString &mid)
{
    return mid.startsWith(kAgentMark);
}

QString AgentHub::agentMidOf(const QString &orderMid)
{
    if (!isAgentMid(orderMid))
        return orderMid;
    // The agent's own mid starts after the first slash, so slashes inside it survive: the mark
    // followed by "7/a/b" gives "a/b".
    return orderMid.mid(orderMid.indexOf(u'/') + 1);
}

std::shared_ptr<AgentReplySlot> AgentHub::takeReply(const QString &mid)
{
    // Takes the slot out, so an order can be answered once; a later call for the same mid gets a
    // null pointer.
    return _agentReplies.take(mid);
}

QCoro::Task<QString> AgentHub::onAgentOrder(QString mid, Json command)
{
    if (!agentCommandAdmitted(command))
        co_return errorText("agent command not allowed");
    // An empty list means no restriction, and the command then goes to the dispatch as it was
    // sent.
    if (!_config->agentAllowedAreas.isEmpty()) {
        // The areas are read once; the dispatch gets them written out and acts on exactly those.
        AgentAreaReading reading = agentCommandAreas(command, _host.layout());
        for (const QString &area : std::as_const(reading.areas)) {
            // A single area that is not allowed refuses the whole command; no part of it is
            // carried out.
            if (!_config->agentAreaAllowed(area))
                co_return errorText("agent area not allowed");
        }
        command = std::move(reading.command);
    }
    // Answered here without a dispatch, so other entries in the same command are not carried out.
    // The information is redacted before it becomes text.
    if (const Json *system = jsonMember(command, "system"); system && *system == "info") {
        const QString info = replyText(redactAgentSensitiveData(_host.systemInfo()));
        co_return info;
    }
    const QString reply = co_await _dispatch(std::move(mid), std::move(command));
    co_return reply;
}

QCoro::Task<QString> AgentHub::_dispatch(QString mid, Json command)
{
    // For the seventh order with mid "abc" this is the mark followed by "7/abc".
    const QString orderMid = kAgentMark + QString::number(++_orderSerial) + u'/' + mid;
    auto slot = std::make_shared<AgentReplySlot>();
    // Stored before the dispatch, because the reply may be ready before the dispatch returns and
    // would then find no slot.
    _agentReplies.insert(orderMid, slot);
    // Only the latest kMidMemory mids are remembered; the oldest makes room. Dropping one does not
    // touch its waiting slot.
    if (_agentMids.size() >= kMidMemory)
        _agentMids.removeFirst();
    _agentMids.append(orderMid);
    _host.dispatch(orderMid, command);
    co_return co_await AgentReplySlot::wait(slot);
}

// ---- queries ----

QCoro::Task<Json> AgentHub::onAgentQuery(QString method, Json params)
{
    // Plain answers first; the workspace methods become a command on an area.
    if (std::optional<Json> answer = _answerQuery(method)) {
        Json value = std::move(*answer);
        co_return value;
    }
    // Without a store and a catalog a plugin method is not answered here and goes on to the checks
    // below.
    if (AgentPluginQueries::handles(method) && _host.pluginStore && _host.pluginCatalog) {
        Json result = co_await _plugins->answer(std::move(method), std::move(params));
        co_return result;
    }
    const QString area = param(params, "area");
    const std::optional<std::pair<Json, QString>> workspace = _workspaceCommand(method, area, params);
    // The failure is thrown, not returned: the gateway turns it into an error answer, and a
    // preview passes it on to its own caller.
    if (!workspace)
        throw ArgumentError(QStringLiteral("unsupported method: ") + method);
    Json result = co_await _agentWorkspaceCommand(area, workspace->first, workspace->second);
    co_return result;
}

std::optional<Json> AgentHub::_answerQuery(const QString &method) const
{
    if (method == QLatin1String("hello"))
        return _agentInfo();
    if (method == QLatin1String("ping"))
        return Json{{"ok", true}, {"ts", Clock::current().nowMs()}};
    if (method == QLatin1String("screen.list")) {
        Json areas = Json::array();
        for (const AreaDef &area : _host.layout().areas)
            areas.push_back(area.name.toStdString());
        return Json{{"mode", _config->mode.toStdString()}, {"areas", areas}};
    }
    if (method == QLatin1String("screen.describe"))
        return _describeScreen();
    return std::nullopt;
}

// Each command has a single key whose value is an object, which _agentWorkspaceCommand relies on.
// The area written here may be empty; it is replaced there.
std::optional<std::pair<Json, QString>> AgentHub::_workspaceCommand(const QString &method, const QString &area,
                                                                    const Json &params)
{
    if (method == QLatin1String("agent.show")) {
        const Json web{{"area", area.toStdString()},
                       {"url", (QStringLiteral("tpl://agent/") + jsonText(withoutArea(params))).toStdString()},
                       {"cache", false}};
        return std::pair{Json{{"web", web}}, QStringLiteral("show")};
    }
    if (method == QLatin1String("agent.update")) {
        const Json control{{"area", area.toStdString()},
                           {"send", Json{{"cmd", "agent.update"}, {"data", withoutArea(params)}}}};
        return std::pair{Json{{"control", control}}, QStringLiteral("update")};
    }
    if (method == QLatin1String("agent.reset")) {
        const Json control{{"area", area.toStdString()}, {"send", Json{{"cmd", "agent.reset"}}}};
        return std::pair{Json{{"control", control}}, QStringLiteral("reset")};
    }
    return std::nullopt;
}

Json AgentHub::_agentInfo() const
{
    Json areas = Json::array();
    for (const AreaDef &area : _host.layout().areas)
        areas.push_back(area.name.toStdString());
    const QString lip = _host.lanIp();
    // Without a LAN address the link falls back to loopback, which works only on this device.
    const QString docs =
        QStringLiteral("http://%1:%2/agent/v1/docs").arg(lip.isEmpty() ? QStringLiteral("127.0.0.1") : lip).arg(port());
    // The session token is part of the answer, so an agent that came in with a pairing code can
    // connect with the token next time.
    return Json{{"id", _host.deviceId()},
                {"name", "Glimmerpane"},
                {"version", std::string(GP_APP_VERSION)},
                {"mode", _config->mode.toStdString()},
                {"sessionToken", _config->agentToken.toStdString()},
                {"areas", areas},
                {"docs", docs.toStdString()}};
}

Json AgentHub::_describeScreen() const
{
    // Read once, so the layout and the states below speak of the same areas.
    const AreaLayout layout = _host.layout();
    const std::optional<Json> encoded = parseJson(layout.encode());
    Json states = Json::object();
    for (const AreaDef &area : layout.areas)
        states[area.name.toStdString()] = _host.areaState(area.name).toStdString();
    // The encoded layout is parsed again so that it is nested as JSON and not as a string; if that
    // fails an empty object stands in.
    return Json{{"layout", encoded ? *encoded : Json::object()}, {"contents", _config->contents}, {"states", states}};
}

QCoro::Task<Json> AgentHub::_agentWorkspaceCommand(QString area, Json command, QString tag)
{
    if (area.isEmpty()) {
        const std::optional<QString> fallback = _host.layout().effectiveDefault();
        if (!fallback)
            throw ArgumentError(QStringLiteral("area required"));
        area = *fallback;
    }
    // The area goes into the first entry, so the command must hold at least one, and its value
    // must be an object.
    Json &body = command.begin().value();
    body["area"] = area.toStdString();
    const qint64 micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const QString mid = QStringLiteral("agent-%1-%2").arg(micros).arg(tag);
    const QString reply = co_await onAgentOrder(mid, std::move(command));
    const std::optional<Json> value = parseJson(reply);
    // A refused order comes back as an ordinary value with "ret" set to "error"; it is not thrown.
    co_return value ? *value : jsonString(reply);
}

namespace {

// The two steps of the workspace preview, in the language the Console shows.
std::pair<Json, Json> previewSteps(const std::string &area)
{
    const auto text = [](const char *zh, const char *en) {
        return (S::zh() ? QString::fromUtf8(zh) : QString::fromUtf8(en)).toStdString();
    };
    Json show{
        {"area", area},
        {"title", "Nova"},
        {"status", text("正在分析任务", "Analyzing task")},
        {"mood", "working"},
        {"online", true},
        {"progress", 30},
        {"steps", Json::array({Json{{"title", text("理解需求", "Understand request")}, {"status", "done"}},
                               Json{{"title", text("准备修改", "Prepare changes")}, {"status", "active"}}})},
        {"cards", Json::array({Json{{"title", text("当前任务", "Current task")},
                                    {"body", text("生成并检查项目修改", "Generate and verify project changes")}}})}};
    // Carries only what changes: progress goes from 30 to 65 and an approval is added, while the
    // title and steps come from the show step alone.
    Json update{{"area", area},
                {"status", text("等待你的确认", "Waiting for your approval")},
                {"mood", "thinking"},
                {"progress", 65},
                {"approval", Json{{"id", "preview-approval"},
                                  {"title", text("允许应用这些修改？", "Apply these changes?")},
                                  {"body", text("这是本地预览操作，不会修改文件。",
                                                "This local preview will not modify files.")}}}};
    return {std::move(show), std::move(update)};
}

} // namespace

QCoro::Task<> AgentHub::previewAgentWorkspace()
{
    const std::optional<QString> area = _host.layout().effectiveDefault();
    // With no default area there is nowhere to show the preview, and it ends without an error.
    if (!area)
        co_return;
    QPointer<AgentHub> self(this);
    const Json open{{"screen", Json{{"action", "open"}, {"area", area->toStdString()}}}};
    // The reply is not looked at: if opening is refused, the preview still goes on to the show
    // step.
    co_await onAgentOrder(QStringLiteral("agent-preview-open"), open);
    if (!self)
        co_return;
    const auto [show, update] = previewSteps(area->toStdString());
    co_await onAgentQuery(QStringLiteral("agent.show"), show);
    if (!self)
        co_return;
    // Without this pause the update would follow at once and the first state could hardly be seen.
    co_await SignalWait(700);
    if (!self)
        co_return;
    co_await onAgentQuery(QStringLiteral("agent.update"), update);
}

QCoro::Task<> AgentHub::previewAgentPlugin(QString name)
{
    const std::optional<QString> area = _host.layout().effectiveDefault();
    if (!area)
        co_return;
    QPointer<AgentHub> self(this);
    const Json open{{"screen", Json{{"action", "open"}, {"area", area->toStdString()}}}};
    co_await onAgentOrder(QStringLiteral("agent-plugin-preview-open"), open);
    if (!self)
        co_return;
    // The area is named outright, so the preview goes to the area opened above even if the default
    // changes during the wait.
    const Json preview{{"name", name.toStdString()}, {"area", area->toStdString()}};
    const Json result = co_await onAgentQuery(QStringLiteral("plugin.preview"), preview);
    // A refused preview command (an area agents may not use, a page the dispatch turns down) is an
    // error reply, not a thrown failure; the editor shows failures only.
    if (const Json *ret = jsonMember(result, "ret"); ret && *ret == "error") {
        const QString message = param(result, "msg");
        // A reply without a message is thrown as its whole JSON text, so the failure never appears
        // blank.
        throw StateError(message.isEmpty() ? jsonText(result) : message);
    }
}
