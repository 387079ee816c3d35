/*
 * Hooks into Qt's message handler and the C++ terminate handler, logs critical and fatal events
 * with a stack trace, and posts a cleaned one-line text to the cloud. Critical messages and
 * uncaught() go through reportLater() to report(), which checks the preference, cleans the text,
 * takes a rate limiter slot, probes the host and then posts. A fatal message or a terminate is
 * only logged, since the process is ending.
 */
#include "core/reports/experience_reporter.h"

#include "base/json.h"
#include "base/rate_limiter.h"
#include "base/run_log.h"
#include "core/content/cloud_hosts.h"
#include "core/http/http_client.h"
#include "platform/preference_store.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>
#include <QUrlQuery>

#include <execinfo.h>

#include <cstdlib>
#include <exception>

namespace {

constexpr qsizetype kMaxBytes = 8000;

QtMessageHandler previousHandler = nullptr;
std::terminate_handler previousTerminate = nullptr;

// A few reports a minute at most: an error in a loop must not flood the cloud.
RateLimiter &limiter()
{
    static RateLimiter instance(6, 60'000);
    return instance;
}

// Frame 0 is this function itself, so the loop starts at 1 and at most 31 names remain.
// backtrace_symbols() allocates one block for all names, so a single free() releases it; when it
// returns null the result is an empty string.
QString stackTrace()
{
    void *frames[32];
    const int count = ::backtrace(frames, 32);
    char **names = ::backtrace_symbols(frames, count);
    QStringList lines;
    for (int i = 1; names && i < count; ++i)
        lines.append(QString::fromLocal8Bit(names[i]));
    std::free(names);
    return lines.join(QStringLiteral(" <- "));
}

// Reports are sent from the event loop's thread, whichever thread saw the error.
void reportLater(const QString &error)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app, [error] { ExperienceReporter::report(error, QStringLiteral("tessary")); }, Qt::QueuedConnection);
}

void onMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // A message written while handling one is only passed on.
    static thread_local bool busy = false;
    if ((type == QtCriticalMsg || type == QtFatalMsg) && !busy) {
        busy = true;
        RunLog::writeDev(QStringLiteral("[FATAL] ") + message);
        RunLog::writeDev(QStringLiteral("[FATAL] ") + stackTrace());
        if (type == QtCriticalMsg)
            reportLater(message);
        busy = false;
    }
    if (previousHandler)
        previousHandler(type, context, message);
    else
        qt_message_output(type, context, message);
}

[[noreturn]] void onTerminate()
{
    QString error = QStringLiteral("terminate without an exception");
    // The pointer is null when std::terminate() was called with no exception being handled;
    // rethrowing is the way to reach the exception's text.
    if (const std::exception_ptr thrown = std::current_exception()) {
        try {
            std::rethrow_exception(thrown);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
            error = QStringLiteral("unknown exception");
        }
    }
    // The process ends here: the lines are written, a report cannot be sent any more.
    RunLog::writeDev(QStringLiteral("[FATAL] uncaught: ") + error);
    RunLog::writeDev(QStringLiteral("[FATAL] ") + stackTrace());
    if (previousTerminate)
        previousTerminate();
    std::abort();
}

// Counts the UTF-8 size of each code point without encoding and stops before the first that does
// not fit, so a surrogate pair is not split. With maxBytes 6, the text "a", "é" and an emoji adds
// 1 and 2, then 3 + 4 = 7 is too much, and "aé" is returned.
QString cutToBytes(const QString &text, qsizetype maxBytes)
{
    qsizetype bytes = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        const char32_t point = text.at(end).isHighSurrogate() && end + 1 < text.size()
                                   ? QChar::surrogateToUcs4(text.at(end), text.at(end + 1))
                                   : text.at(end).unicode();
        const int size = point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        end += point >= 0x10000 ? 2 : 1;
    }
    return text.left(end);
}

} // namespace

void ExperienceReporter::install()
{
    static bool installed = false;
    // A second run would store onMessage and onTerminate as their own predecessors, and each would
    // then call itself without end.
    if (installed)
        return;
    installed = true;
    previousHandler = qInstallMessageHandler(onMessage);
    previousTerminate = std::set_terminate(onTerminate);
}

void ExperienceReporter::uncaught(const QString &error, const QString &stack)
{
    RunLog::writeDev(QStringLiteral("[FATAL] uncaught: ") + error);
    RunLog::writeDev(QStringLiteral("[FATAL] ") + (stack.isEmpty() ? stackTrace() : stack));
    reportLater(error);
}

bool ExperienceReporter::enabled()
{
    return PreferenceStore::instance().getBool(QString::fromLatin1(kEnabledKey)).value_or(true);
}

QCoro::Task<> ExperienceReporter::setEnabled(bool on)
{
    co_await PreferenceStore::instance().setBool(QString::fromLatin1(kEnabledKey), on);
}

QCoro::Task<bool> ExperienceReporter::report(QString summary, QString type, int code)
{
    try {
        if (!enabled())
            co_return false;
        // The type goes into both the query and the text, so only short plain words pass:
        // "tessary" stays, while "out of memory" has spaces and becomes "other".
        static const QRegularExpression typeForm(QStringLiteral("^[A-Za-z0-9_.:-]{1,16}$"));
        if (!typeForm.match(type).hasMatch())
            type = QStringLiteral("other");
        const QString text = sanitize(type + QStringLiteral(" | linux | app ") + QStringLiteral(GP_APP_VERSION)
                                      + QStringLiteral(" | ") + summary);
        // tryAcquire() comes last so that a call refused for its code takes no slot; a slot once
        // taken is not given back when the probe or the post fails.
        if (text.isEmpty() || code < 0 || !limiter().tryAcquire())
            co_return false;

        const QString host = cloudApplicationHost();
        const HttpAnswer probe = co_await HttpClient::request(
            QByteArray("GET"),
            QUrl(host + QStringLiteral("/api/application/client/edition/?name=glimmerpane&client=remote")),
            kProbeTimeoutMs);
        // Any answer from the host will do, whatever its status. A host that stays silent is given
        // up after the 3 second probe timeout instead of the 8 second one of the post.
        if (!probe.answered())
            co_return false;

        QUrl url(host + QStringLiteral("/api/application/report/"));
        QUrlQuery query;
        query.setQueryItems({{QStringLiteral("name"), QStringLiteral("glimmerpane")},
                             {QStringLiteral("client"), QStringLiteral("windows")},
                             {QStringLiteral("type"), type},
                             {QStringLiteral("code"), QString::number(code)},
                             {QStringLiteral("edition"), QStringLiteral(GP_APP_VERSION)}});
        url.setQuery(query);
        const QByteArray body = QByteArray::fromStdString(Json{{"desc", text.toStdString()}}.dump());
        const HttpClient::Headers headers = {{QByteArray("Content-Type"), QByteArray("application/json")}};
        const HttpAnswer answer =
            co_await HttpClient::request(QByteArray("POST"), url, kReportTimeoutMs, body, headers);
        if (answer.status != 200)
            co_return false;
        // The API's verdict is in the body: HTTP 200 with another code, or with a body that is not
        // an object, counts as refused.
        const std::optional<Json> reply = parseJson(answer.body);
        co_return reply && reply->is_object() && reply->contains("code") && (*reply)["code"].is_number()
            && (*reply)["code"].get<double>() == 200;
    } catch (...) {
        co_return false;
    }
}

QString ExperienceReporter::sanitize(const QString &input)
{
    using RE = QRegularExpression;
    static const RE spaces(QStringLiteral("\\s+"));
    static const RE bearer(QStringLiteral("Bearer\\s+[^\\s]+"), RE::CaseInsensitiveOption);
    // Single words and compound keys (agentToken, device_secret, mqtt_password ...), bare or quoted.
    static const RE credential(
        QStringLiteral(
            "\\b(?:access(?:_token)?|refresh(?:_token)?|publish_key|product_secret|authorization|"
            "[A-Za-z0-9_.-]*(?:token|secret|password|passwd|pwd)[A-Za-z0-9_]*)\\b[\"']?\\s*[:=]\\s*[^\\s,;]+"),
        RE::CaseInsensitiveOption);
    static const RE drivePath(QStringLiteral("[A-Za-z]:[\\\\/][^\\s|]+"));
    // The lookahead needs the folder name to end there: "/tmp/a.log" becomes "[path]" while
    // "/tmpfile" is left alone.
    static const RE userPath(QStringLiteral("/(?:Users|home|root|opt|tmp)(?=/|\\s|\\||$)[^\\s|]*"));
    static const RE email(QStringLiteral("[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}"), RE::CaseInsensitiveOption);

    QString text = input;
    text.replace(spaces, QStringLiteral(" "));
    text = text.trimmed();
    // Must run before the credential rule. "Authorization: Bearer abc" becomes "Authorization:
    // Bearer [redacted]" and then "[credential] [redacted]"; in the other order the credential
    // rule would take the word Bearer and leave abc in the text.
    text.replace(bearer, QStringLiteral("Bearer [redacted]"));
    text.replace(credential, QStringLiteral("[credential]"));
    text.replace(drivePath, QStringLiteral("[path]"));
    text.replace(userPath, QStringLiteral("[path]"));
    text.replace(email, QStringLiteral("[account]"));
    // Cut last: a cut made earlier could shorten an address or a key so that its pattern no longer
    // matches.
    return cutToBytes(text, kMaxBytes);
}
