// Every order goes through _onOrder and is answered exactly once through _reply.
#include "core/service/device_service.h"

#include <QJsonDocument>
#include <QPointer>

#include <cmath>

#include "binding/src/device.h"
#include "core/settings/app_config.h"
#include "base/clock.h"
#include "core/service/display_controller.h"
#include "base/failure.h"
#include "core/renderer/ipc_server.h"
#include "core/commands/plugin_command.h"
#include "core/renderer/renderer_manager.h"

namespace {

const QString kRemoteMode = QStringLiteral("device is in remote mode");

// A member's text form: a text as it stands, anything else as its JSON.
Json errorReply(const QString &message)
{
    return Json{{"ret", "error"}, {"msg", message.toStdString()}};
}

const Json kOk = Json{{"ret", "ok"}};

// Converts by way of JSON text, because the two libraries share no types. Text that does not parse
// gives an empty object.
Json variantToJson(const QVariantMap &map)
{
    const std::optional<Json> value = parseJson(QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact));
    return value ? *value : Json::object();
}

} // namespace

// Turns an order's raw text into JSON. Empty text gives null. Objects, arrays and JSON strings are
// taken as parsed, and everything else is kept as a string: the text 12 becomes "12", not a
// number, and plain words that are not JSON arrive unchanged.
Json DeviceService::_orderPayload(const QString &text)
{
    if (text.isEmpty())
        return Json();
    const std::optional<Json> value = parseJson(text);
    if (value && (value->is_object() || value->is_array() || value->is_string()))
        return *value;
    return jsonString(text);
}

// Entry point of an order. Whatever is thrown while dispatching becomes an error answer. Work that
// goes on after this returns is covered by _guardOrder instead.
void DeviceService::_onOrder(const QString &mid, const Json &payload)
{
    // Counted before dispatching, so that _failOrder can tell whether an answer is still owed. It
    // is a count and not a flag because two orders may carry the same mid.
    _unanswered[mid] += 1;
    try {
        _dispatch(mid, payload);
    } catch (...) {
        _failOrder(mid, failureText(std::current_exception()));
    }
}

// Waits for an order's asynchronous work and answers with an error if it throws. Handlers may
// therefore let exceptions escape after a suspension, where the catch in _onOrder no longer
// reaches. Success sends nothing, as the handler gives its own answer.
QCoro::Task<> DeviceService::_guardOrder(QString mid, QCoro::Task<> handler)
{
    QPointer<DeviceService> self(this);
    std::optional<QString> failure;
    try {
        co_await std::move(handler);
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    if (self && failure)
        _failOrder(mid, *failure);
}

// For work with no order waiting on it, or whose order is answered elsewhere: a failure is logged
// and goes no further. The display tasks and restarts use it.
QCoro::Task<> DeviceService::_guardTask(QCoro::Task<> task)
{
    QPointer<DeviceService> self(this);
    QString failure;
    try {
        co_await std::move(task);
        co_return;
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    if (self)
        _log(QStringLiteral("APP"), QStringLiteral("background work failed: ") + failure);
}

// Answers once all saves are done, so an ok means the settings were stored. If any fail, the first
// exception is thrown again after the last save has finished, and _guardOrder turns it into the
// answer.
QCoro::Task<> DeviceService::_answerOnceSaved(QString mid, std::vector<QCoro::Task<>> saves, Json reply)
{
    QPointer<DeviceService> self(this);
    std::exception_ptr failure;
    // Every save is waited for, so none outlives the order unobserved.
    for (QCoro::Task<> &save : saves) {
        try {
            co_await std::move(save);
        } catch (...) {
            // Later failures are dropped: an order has one answer, and the first error is the one
            // it gets.
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    if (self)
        _reply(mid, reply);
}

// For saves that no answer depends on: they run on their own, and a failure ends up in the log.
void DeviceService::_watchSaves(std::vector<QCoro::Task<>> saves)
{
    for (QCoro::Task<> &save : saves)
        _guardTask(std::move(save));
}

void DeviceService::_failOrder(const QString &mid, const QString &text)
{
    // A handler that already answered keeps its answer; the failure is still logged.
    _log(QStringLiteral("APP"), QStringLiteral("order ") + mid + QStringLiteral(" failed: ") + text);
    // The count is still above zero only if no answer has gone out for this mid. Without the
    // check, a handler that replied and then threw would be answered twice.
    if (_unanswered.value(mid) > 0)
        _reply(mid, errorReply(text));
}

// Returns true if the order was refused. The error has then been sent, and the caller must only
// return. The kind is the start of the log line and carries its own trailing space: "speech "
// gives "speech order rejected: remote mode", and an empty kind gives "order rejected: remote
// mode".
bool DeviceService::_refusedInRemoteMode(const QString &mid, const char *kind)
{
    if (_config->mode != QLatin1String("remote"))
        return false;
    _replyError(mid, kRemoteMode);
    _log(QStringLiteral("APP"), QString::fromLatin1(kind) + QStringLiteral("order rejected: remote mode"));
    return true;
}

// Finds the one handler for an order by testing its members in a fixed sequence, where the first
// match wins. An order with both "cache" and "screen" is thus a cache order. Each branch that
// returns has answered or handed the order to something that will. The payload is a copy because
// the remote envelope is unwrapped in place.
void DeviceService::_dispatch(const QString &mid, Json payload)
{
    // 1. Remote-control envelope.
    if (const Json *remote = jsonMember(payload, "remote"); remote && !remote->is_null()) {
        // Copied out now, since the pointer into the payload is no longer valid once the payload
        // is replaced or the member erased.
        const QString remoteText = textForm(*remote);
        if (const Json *command = jsonMember(payload, "command"); command && command->is_object()) {
            // The command sits inside the payload it replaces, so it has to be copied before the
            // assignment destroys the old value.
            payload = Json(*command);
        } else {
            // Without a command object, the members beside "remote" are themselves the order.
            payload.erase("remote");
        }
        if (!remoteText.isEmpty()) {
            // Tested before the log entry and the last remote are updated, so a banned remote
            // leaves no trace in either.
            if (_config->bannedRemotes.contains(remoteText)) {
                _replyError(mid, QStringLiteral("remote banned"));
                return;
            }
            _guardTask(_config->addRemoteLog(remoteText, remoteText));
            _lastRemote = RemoteRecord{remoteText, remoteText, Clock::current().nowMs()};
            emit changed();
        }
    }

    // 2. Renderers learn a new device or bench id before anything is shown.
    _syncEnv();

    // 3. System orders.
    if (const Json *system = jsonMember(payload, "system")) {
        // A word that matches none of the cases below is not answered here but falls through to
        // the later steps. There, an order with nothing else in it gets the invalid command error.
        if (system->is_string()) {
            const QString word = qstr(*system);
            if (word == QLatin1String("lan")) {
                _guardOrder(mid, _replyLan(mid));
                return;
            }
            if (word == QLatin1String("info")) {
                _reply(mid, _device ? variantToJson(_device->getSystemInfo()) : Json::object());
                return;
            }
            if (word == QLatin1String("reg")) {
                // The answer goes out before the restart begins. The same order of steps is kept
                // for "restart" and for a new bench id.
                _reply(mid, kOk);
                _guardTask(_restart());
                return;
            }
            if (word == QLatin1String("restart")) {
                _reply(mid, kOk);
                _restartSelf();
                return;
            }
        } else if (const Json *bench = jsonMember(*system, "bench"); bench && bench->is_number()) {
            // Fractions are cut off before the range check: 12.9 becomes 12, while 0.5 becomes 0
            // and is refused. The largest accepted value is 4294967295.
            const double n = std::trunc(bench->get<double>());
            // The bench id is an unsigned 32-bit number; larger values cannot be stored.
            if (n > 0 && n <= 4294967295.0) {
                _reply(mid, kOk);
                _guardTask(applyBenchId(uint32_t(n)));
            } else {
                _replyError(mid, QStringLiteral("invalid bench"));
            }
            return;
        }
    }

    // 4. Work mode order or query.
    if (const Json *mode = jsonMember(payload, "mode")) {
        // A non-empty string is an order to change the mode. Anything else, such as an empty
        // string or null, is a query and returns the current mode.
        if (mode->is_string() && !mode->get_ref<const std::string &>().empty()) {
            const QString value = qstr(*mode);
            if (value != QLatin1String("console") && value != QLatin1String("screen")
                && value != QLatin1String("remote")) {
                _replyError(mid, QStringLiteral("invalid mode: ") + value);
                return;
            }
            std::vector<QCoro::Task<>> saves;
            saves.push_back(applyWorkMode(value));
            // The new mode is confirmed only after it has been applied and saved. A failure
            // reaches the sender through _guardOrder.
            _guardOrder(mid, _answerOnceSaved(mid, std::move(saves), Json{{"mode", value.toStdString()}}));
        } else {
            _reply(mid, Json{{"mode", _config->mode.toStdString()}});
        }
        return;
    }

    // 5. Cache.
    if (const Json *cache = jsonMember(payload, "cache")) {
        // The value is passed on whatever its type, as the cache parser refuses what it does not
        // know.
        _onCacheOrder(mid, *cache);
        return;
    }

    // 6. Screen.
    if (const Json *screen = jsonMember(payload, "screen"); screen && screen->is_object()) {
        _guardOrder(mid, _onScreenOrder(mid, *screen));
        return;
    }

    // 7. Speech.
    if (const Json *speech = jsonMember(payload, "speech"); speech && speech->is_object()) {
        // Refused or not, the order is finished here: the refusal has already been answered, so
        // both cases return.
        if (!_refusedInRemoteMode(mid, "speech "))
            _onSpeechOrder(mid, *speech);
        return;
    }

    // 8. Music.
    if (const Json *bgm = jsonMember(payload, "bgm"); bgm && !bgm->is_null()) {
        if (!_refusedInRemoteMode(mid, "bgm "))
            _onBgmOrder(mid, *bgm);
        return;
    }

    // 9. Content.
    for (const char *type : kContentTypes) {
        // The first type in the list that the payload contains is taken, and further content
        // members are ignored. Its value is checked in _onContentCommand.
        if (const Json *value = jsonMember(payload, type)) {
            if (!_refusedInRemoteMode(mid, "content "))
                _onContentCommand(mid, QString::fromLatin1(type), *value);
            return;
        }
    }

    _dispatchAreaCommand(mid, payload);
}

// Handles orders for areas: plugin, web and control. Everything that can be refused is checked
// before any area is touched: the command, the mode, the controls and then the target areas.
// Plugin commands have their own parser, while web and control bodies share one.
void DeviceService::_dispatchAreaCommand(const QString &mid, const Json &payload)
{
    // 10. Which area command, if any.
    std::optional<DeviceCommand> parsed;
    const Json *body = nullptr;
    if (const Json *plugin = jsonMember(payload, "plugin"); plugin && plugin->is_object()) {
        // Parsed right away, unlike web and control. A malformed plugin order therefore gets its
        // own error even in remote mode.
        CommandParseResult result = parsePluginCommand(*plugin);
        if (!result.ok()) {
            _replyError(mid, *result.msg);
            _log(QStringLiteral("APP"), QStringLiteral("plugin order rejected: ") + *result.msg);
            return;
        }
        parsed = std::move(result.command);
    } else if (const Json *web = jsonMember(payload, "web"); web && web->is_object()) {
        body = web;
    } else if (const Json *control = jsonMember(payload, "control"); control && control->is_object()) {
        body = control;
    } else if (payload.is_object() && payload.contains("display")) {
        _replyError(mid, QStringLiteral("invalid param: display"));
        _log(QStringLiteral("APP"), QStringLiteral("order rejected: display envelope deprecated"));
        return;
    } else {
        _replyError(mid, QStringLiteral("invalid command: expected screen/web/plugin/control/speech wrapper"));
        return;
    }

    // 11. Nothing is shown on a console in remote mode.
    if (_refusedInRemoteMode(mid, ""))
        return;

    // 12. Parse.
    if (!parsed) {
        CommandParseResult result = parseDeviceCommand(*body);
        if (!result.ok()) {
            _replyError(mid, *result.msg);
            return;
        }
        parsed = std::move(result.command);
    }
    const DeviceCommand &command = *parsed;
    // All controls are parsed up front, so one malformed control refuses the whole order instead
    // of leaving it half applied.
    const ControlParseResult controls = parseControlCommands(command.controls, command.delta);
    if (!controls.ok()) {
        _replyError(mid, *controls.msg);
        return;
    }

    // 13. Target areas.
    QStringList areas = command.areas;
    // An order that names no area goes to the fallback area. If there is none either, it is
    // refused.
    if (areas.isEmpty()) {
        if (const std::optional<QString> fallback = _display->fallbackArea())
            areas << *fallback;
    }
    if (areas.isEmpty()) {
        _replyError(mid, QStringLiteral("no area"));
        return;
    }

    // 14. A live call to a plugin already shown.
    if (command.pluginCommand) {
        // A live call ends here and does not reach _runOnRenderers, so the area's content and
        // timer stay as they are.
        _deliverPluginCall(mid, areas, *command.pluginCommand);
        return;
    }

    // 15. Per area, stopping at the first error.
    _guardOrder(mid, _runOnRenderers(mid, areas, command, controls.commands));
}

// Passes a command to a plugin page that is already on screen. The message is flat: cmd "set" with
// params {"h": 7} is sent as {"cmd": "set", "h": 7}. Areas are served in turn up to the first that
// does not show the plugin, and those before it have received the command by then.
void DeviceService::_deliverPluginCall(const QString &mid, const QStringList &areas, const Json &pluginCommand)
{
    const QString name = pluginCommand.contains("name") ? textForm(pluginCommand["name"]) : QString();
    const Json cmd = pluginCommand.contains("cmd") ? pluginCommand["cmd"] : Json();
    const QString cmdText = textForm(cmd);
    Json value = Json::object();
    value["cmd"] = cmd;
    if (const Json *params = jsonMember(pluginCommand, "params"); params && params->is_object()) {
        for (const auto &[key, entry] : params->items())
            value[key] = entry;
    }
    // The closing slash keeps names apart that begin alike: "clock" gives "/plugin/show/clock/",
    // which does not occur in a url for "clock2".
    const QString marker = QStringLiteral("/plugin/show/") + name + u'/';
    std::optional<QString> error;
    for (const QString &area : areas) {
        const Json *content = jsonMember(_config->contents, area.toStdString().c_str());
        const Json *url = content ? jsonMember(*content, "url") : nullptr;
        if (!url || !url->is_string() || !qstr(*url).contains(marker)) {
            error = QStringLiteral("plugin ") + name + QStringLiteral(" not on area ") + area;
            break;
        }
        _sendToPage(area, value);
    }
    const QString head = QStringLiteral("plugin cmd ") + cmdText + QStringLiteral(" (") + name + u')';
    if (error) {
        _replyError(mid, *error);
        _log(QStringLiteral("APP"), head + QStringLiteral(" -> error: ") + *error);
    } else {
        _reply(mid, kOk);
        _log(QStringLiteral("APP"), head + QStringLiteral(" area=") + areas.join(u',') + QStringLiteral(" -> ok"));
    }
}

// Detects the addresses anew before answering, so the reply holds what was just found and not an
// earlier result.
QCoro::Task<> DeviceService::_replyLan(QString mid)
{
    QPointer<DeviceService> self(this);
    co_await _detectLanIp();
    if (!self)
        co_return;
    Json addresses = Json::array();
    for (const QString &ip : std::as_const(_lanIps))
        addresses.push_back(ip.toStdString());
    _reply(mid, Json{{"lip", _lanIp.toStdString()}, {"lanIps", addresses}, {"port", discoveryPort()}});
}

// Shared by both forms of _reply: marks one order with this mid as answered and returns the
// agent's waiting slot, or null if there is none. With two open orders under one mid the count
// goes from 2 to 1 and then to 0, where the entry is removed so the table does not grow.
std::shared_ptr<AgentReplySlot> DeviceService::_settleReply(const QString &mid)
{
    if (const auto owed = _unanswered.find(mid); owed != _unanswered.end()) {
        if (--*owed <= 0)
            _unanswered.erase(owed);
    }
    return _agents->takeReply(mid);
}

// Answers with ready-made text. An agent gets the text as it is. For the cloud it is parsed first,
// so that JSON is published as JSON, and text that does not parse is published as a string.
void DeviceService::_reply(const QString &mid, const QString &replyText)
{
    if (const std::shared_ptr<AgentReplySlot> slot = _settleReply(mid)) {
        slot->complete(replyText);
        return;
    }
    // An agent's reply whose slot is gone (the agent service stopped) never goes to the cloud.
    if (!_device || AgentHub::isAgentMid(mid))
        return;
    const std::optional<Json> value = parseJson(replyText);
    _publish(SysTopic::order, value ? *value : jsonString(replyText), mid);
}

// Answers with a JSON value. The routing is the same as for text: to the agent's slot if one
// waits, otherwise to the device, unless the mid belongs to an agent.
void DeviceService::_reply(const QString &mid, const Json &reply)
{
    if (const std::shared_ptr<AgentReplySlot> slot = _settleReply(mid)) {
        slot->complete(jsonText(reply));
        return;
    }
    if (_device && !AgentHub::isAgentMid(mid))
        _publish(SysTopic::order, reply, mid);
}

void DeviceService::_replyError(const QString &mid, const QString &message)
{
    _reply(mid, errorReply(message));
}

// Events answer no order, so they are published with an empty mid. Connected agents get them too,
// even when there is no device.
void DeviceService::_reportEvent(const Json &event)
{
    if (_device)
        _publish(SysTopic::event, event, QString());
    _agents->broadcast(event);
}

// Last step for everything sent to the cloud. A publisher, if set, takes the place of the device.
// Returns false if there is neither, so callers need no device for this call.
bool DeviceService::_publish(SysTopic topic, const Json &value, const QString &mid)
{
    const QString text = jsonText(value);
    if (publisher)
        return publisher(topic, text, mid);
    return _device && _device->publish(topic, text, mid);
}
