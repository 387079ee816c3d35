/*
 * Answers the native calls of the remote application's web pages. RemoteNativeChannel::call takes
 * an id and JSON text, _answer checks the page's origin and the size, and RemoteBridge::_onNative
 * picks the handler by the "oper" member; the result goes back through the replied signal under
 * the same id. An expected refusal is a normal reply with "ok" false, while an exception gives a
 * reply whose success flag is false. Calls are coroutines, so several may be in progress and the
 * page or view may close before one ends.
 */
#include "remote/remote_bridge.h"

#include "base/failure.h"
#include "base/run_log.h"
#include "core/reports/experience_reporter.h"
#include "core/settings/app_config.h"
#include "platform/preference_store.h"
#include "remote/remote_agent_service.h"
#include "remote/remote_device_token.h"
#include "remote/remote_http_session.h"
#include "remote/remote_shell_page.h"
#include "remote/remote_ui_state.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

Json ok()
{
    return Json{{"ok", true}};
}

// For refusals the page is meant to read; they travel as a completed call, not as an exception.
Json failed(const char *error)
{
    return Json{{"ok", false}, {"error", error}};
}

// Built outside the coroutines: g++ 12 cannot take string literals in a braced value inside one.
Json okWith(const char *key, const Json &value)
{
    Json reply{{"ok", true}};
    reply[key] = value;
    return reply;
}

Json pingReply()
{
    return Json{{"ok", true}, {"mode", "remote"}, {"nativeVersion", 2}};
}

// A member in its text form; `fallback` when missing or null.
QString textOf(const Json &request, const char *key, const QString &fallback = {})
{
    const Json *value = jsonMember(request, key);
    return value && !value->is_null() ? textForm(*value) : fallback;
}

} // namespace

RemoteBridge::RemoteBridge(RemoteShellPage *page) : QObject(page), _page(page)
{
    picker = [this](QString kind, QStringList extensions, bool multiple) {
        return _withPickerTopmost(std::move(kind), std::move(extensions), multiple);
    };
}

Json RemoteBridge::_uiState(const Json &request)
{
    const QString page = textOf(request, "page", QStringLiteral("list"));
    // A detail report that arrives after the panel was closed is acknowledged but dropped, so it
    // cannot overwrite the current state.
    if (page == QLatin1String("detail") && !_page->_panelOpen)
        return ok();
    if (page == QLatin1String("chanstate")) {
        // A missing channel object or member gives an empty string, so both channels are updated
        // on every report.
        const auto channel = [&](const char *name, const char *key) {
            const Json *object = jsonMember(request, name);
            return object ? textOf(*object, key) : QString();
        };
        _page->_ui->updateChan(channel("cloud", "t"), channel("cloud", "c"), channel("lan", "t"), channel("lan", "c"));
        return ok();
    }
    _page->_ui->update(page, textOf(request, "id"), textOf(request, "name"));
    return ok();
}

QCoro::Task<Json> RemoteBridge::_prefs(Json request)
{
    const Json *key = jsonMember(request, "key");
    if (!key || !key->is_string() || key->get_ref<const std::string &>().empty())
        co_return failed("invalid key");
    // The prefix keeps the page's keys apart from other preferences: "theme" is stored as
    // "remote.theme". The key "deviceToken" is the exception and goes through RemoteDeviceToken
    // below.
    const QString name = QStringLiteral("remote.") + qstr(*key);
    const QString op = textOf(request, "op");
    PreferenceStore &store = PreferenceStore::instance();
    const bool token = name == QLatin1String("remote.deviceToken");
    if (op == QLatin1String("set")) {
        const Json *value = jsonMember(request, "value");
        // A missing value is stored as the text null, which reads back as JSON null, the same
        // answer as for an absent key.
        const QString text = !value ? QString::fromLatin1("null") : textForm(*value);
        if (token)
            co_await RemoteDeviceToken::store(text);
        else
            co_await store.setString(name, text);
        co_return ok();
    }
    if (op == QLatin1String("del")) {
        if (token)
            co_await RemoteDeviceToken::remove();
        else
            co_await store.remove(name);
        co_return ok();
    }
    // Any other "op", or none, is a read.
    std::optional<QString> stored;
    if (token) {
        const QString saved = RemoteDeviceToken::read();
        if (!saved.isEmpty())
            stored = saved;
    } else if (store.contains(name)) {
        stored = store.getString(name);
        // An entry that exists but is not text is an error, kept distinct from an absent one;
        // _answer turns the exception into a failed reply.
        if (!stored)
            throw Failure(QStringLiteral("stored value of ") + name + QStringLiteral(" is not text"));
    }
    if (!stored)
        co_return Json{{"ok", true}, {"value", nullptr}};
    // Text that parses as JSON returns as that value, so a stored 42 comes back as a number; other
    // text returns as a string.
    const std::optional<Json> parsed = parseJson(*stored);
    co_return Json{{"ok", true}, {"value", parsed ? *parsed : jsonString(*stored)}};
}

// Gives at most one address for each interface. A link-local address is passed over and the next
// one tried; the first other address ends the search, and is listed unless it is loopback.
Json RemoteBridge::_lanInfo()
{
    Json ips = Json::array();
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        if (interface.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            const QHostAddress address = entry.ip();
            if (address.isLinkLocal())
                continue;
            if (!address.isLoopback())
                ips.push_back(address.toString().toStdString());
            break;
        }
    }
    return Json{{"ok", true}, {"ips", ips}};
}

// The parameters are taken by value because the coroutine may outlive the caller's objects.
QCoro::Task<Json> RemoteBridge::_onNative(Json arguments, bool isPanel)
{
    QPointer<RemoteBridge> self(this);
    // Anything but an array starting with an object becomes an empty request. Its "oper" then
    // reads as "null", matches no branch and ends in "unsupported".
    const Json request =
        arguments.is_array() && !arguments.empty() && arguments[0].is_object() ? arguments[0] : Json::object();
    const Json *operValue = jsonMember(request, "oper");
    const QString oper = operValue ? textForm(*operValue) : QString::fromLatin1("null");
    // Handled ahead of the log line, so page starts do not appear as calls in the log.
    if (oper == QLatin1String("ready")) {
        _page->_pageReady(isPanel);
        co_return ok();
    }
    RunLog::writeDev(QStringLiteral("[REMOTE] gpNative ") + RunLog::clipped(oper, 200));
    RemoteShellPage *page = _page;
    if (oper == QLatin1String("ping"))
        co_return pingReply();
    if (oper == QLatin1String("uiState"))
        co_return _uiState(request);
    if (oper == QLatin1String("pickFile"))
        co_return co_await _pickFile(request);
    if (oper == QLatin1String("serveFile"))
        co_return co_await _serveFile(request);
    if (oper == QLatin1String("retainResource"))
        co_return co_await _retainResource(request);
    if (oper == QLatin1String("agentInfo"))
        co_return co_await page->_agent->_agentAddress();
    if (oper == QLatin1String("agentLog"))
        co_return okWith("items", page->_agent->messages());
    if (oper == QLatin1String("agentPrompt")) {
        const QString text = co_await page->_agent->_agentPrompt();
        co_return okWith("text", jsonString(text));
    }
    if (oper == QLatin1String("setAgentEnabled")) {
        const Json *enabled = jsonMember(request, "enabled");
        // Only a JSON true enables; a missing member, 1 or "true" disables. Saving comes first
        // because the sync reads the setting from the config, and the address returned last
        // reflects the result.
        co_await page->_config->saveAgentEnabled(enabled && enabled->is_boolean() && enabled->get<bool>());
        if (!self)
            co_return Json();
        co_await page->_agent->_syncAgentServer();
        co_return co_await page->_agent->_agentAddress();
    }
    if (oper == QLatin1String("resetAgentToken")) {
        co_await page->_config->resetAgentToken();
        if (!self)
            co_return Json();
        // With agents in use, the sync sees that the token differs from the gateway's and replaces
        // the gateway, so the new token takes effect at once.
        co_await page->_agent->_syncAgentServer();
        co_return co_await page->_agent->_agentAddress();
    }
    if (oper == QLatin1String("deviceToken"))
        co_return co_await _deviceToken();
    if (oper == QLatin1String("clearLoginSession")) {
        page->_remoteHttp->clearCookies();
        co_return ok();
    }
    if (oper == QLatin1String("http"))
        co_return co_await _httpProxy(request);
    if (oper == QLatin1String("experienceReport")) {
        const Json *code = jsonMember(request, "code");
        // Truncated and clamped before the cast, because converting an out-of-range double to int
        // is undefined: 3.9 becomes 3 and 1e12 becomes 2147483647.
        const double whole = code && code->is_number() ? std::trunc(code->get<double>()) : 0;
        co_return Json(co_await ExperienceReporter::report(textOf(request, "summary"),
                                                           textOf(request, "type", QStringLiteral("other")),
                                                           int(std::clamp(whole, double(INT_MIN), double(INT_MAX)))));
    }
    if (oper == QLatin1String("lanInfo"))
        co_return _lanInfo();
    if (oper == QLatin1String("prefs"))
        co_return co_await _prefs(request);
    if (oper == QLatin1String("openPanel")) {
        page->_openPanel(textOf(request, "id"));
        co_return ok();
    }
    if (oper == QLatin1String("closePanel")) {
        page->_closePanel();
        co_return ok();
    }
    if (oper == QLatin1String("openLogin") || oper == QLatin1String("openDisk")) {
        // The panel steps aside before the route changes; loginDone and diskPicked below are the
        // calls that ask for it back.
        page->_hidePanelKeep();
        const QString route =
            oper == QLatin1String("openLogin") ? QString::fromLatin1("#/login") : QString::fromLatin1("#/disk");
        page->_runHook(false, QString::fromLatin1("location.hash=\"%1\"").arg(route));
        co_return ok();
    }
    if (oper == QLatin1String("loginDone")) {
        page->_showPanelIfAny();
        co_return ok();
    }
    if (oper == QLatin1String("diskPicked")) {
        page->_showPanelIfAny();
        const Json *url = jsonMember(request, "url");
        const Json *name = jsonMember(request, "name");
        // Both keys are always present, null when the request lacks them, so the script receives
        // one fixed shape.
        Json result = Json::object();
        result["url"] = url ? *url : Json();
        result["name"] = name ? *name : Json();
        // The && guard makes this a no-op in a page that has not defined gpDiskResult.
        page->_runHook(true, QStringLiteral("window.gpDiskResult&&window.gpDiskResult(") + jsonText(result)
                                 + QStringLiteral(")"));
        co_return ok();
    }
    if (oper == QLatin1String("diskUpload"))
        co_return co_await _diskUpload(request);
    if (oper == QLatin1String("scan"))
        co_return failed("scan unsupported");
    // An unknown operation is still answered, so the caller is not left waiting.
    co_return failed("unsupported");
}

// Owned by the view, so the channel ends with it; the QPointers checked in _answer cover a page or
// view that goes first.
RemoteNativeChannel::RemoteNativeChannel(RemoteShellPage *page, QWebEngineView *view, bool isPanel)
    : QObject(view), _page(page), _view(view), _isPanel(isPanel)
{}

// Returns without waiting; the result comes later through replied, and id is what pairs it with
// this call.
void RemoteNativeChannel::call(int id, const QString &arguments)
{
    _answer(id, arguments);
}

QCoro::Task<> RemoteNativeChannel::_answer(int id, QString arguments)
{
    QPointer<RemoteNativeChannel> self(this);
    // Only the package's own pages reach the Console; a page of any other origin gets no answer.
    if (!_page || !_view || !_page->_isPackageUrl(_view->page()->url())) {
        // Path and query are stripped, so the log shows where the page came from but not what it
        // was given.
        RunLog::writeDev(
            QStringLiteral("[REMOTE] gpNative refused for ")
            + (_view ? _view->page()->url().adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString() : QString()));
        co_return;
    }
    // Checked before parsing, so an oversized text costs no JSON work; unlike the refusal above,
    // the caller is told.
    if (arguments.size() > RemoteBridge::kMaxCallBytes) {
        RunLog::writeDev(QStringLiteral("[REMOTE] gpNative call too large (%1 bytes)").arg(arguments.size()));
        Q_EMIT replied(id, true, QStringLiteral("{\"ok\":false,\"error\":\"too large\"}"));
        co_return;
    }
    const std::optional<Json> parsed = parseJson(arguments);
    bool success = true;
    QString answer;
    try {
        // Text that is not valid JSON is passed on as an empty array, which _onNative treats as an
        // empty request.
        const Json reply = co_await _page->_bridge->_onNative(parsed.value_or(Json::array()), _isPanel);
        answer = jsonText(reply);
    } catch (...) {
        // Exceptions from the handlers end here, so a failing call is logged and still gets an
        // answer, with the failure text in place of JSON.
        success = false;
        answer = failureText(std::current_exception());
        RunLog::writeDev(QStringLiteral("[REMOTE] gpNative failed: ") + answer);
    }
    // The view may have closed while the handler ran, taking this channel with it; the answer then
    // has no receiver.
    if (self)
        Q_EMIT replied(id, success, answer);
}
