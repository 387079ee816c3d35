// The bridge's HTTP services: the general exchange, the app's device token and the cloud disk upload.
#include "remote/remote_bridge.h"

#include "base/failure.h"
#include "base/run_log.h"
#include "base/signal_wait.h"
#include "core/content/cloud_hosts.h"
#include "platform/preference_store.h"
#include "remote/remote_device_token.h"
#include "remote/remote_http_session.h"
#include "remote/remote_shell_page.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkReply>
#include <QSysInfo>

#include <memory>

namespace {

// In milliseconds. The registration runs with 15 s for the response head and 15 s for the rest, so
// one exchange without redirects can take up to 30 s.
constexpr int kTokenWaitMs = 30000;
// Five minutes for the first sign of a response, a wait that includes sending the file itself.
constexpr int kUploadLimitMs = 300000;

Json failedWith(const QString &error)
{
    return Json{{"ok", false}, {"error", error.toStdString()}};
}

// The fallback stands in for a missing or null member only; a text that is present but empty is
// not replaced.
QString textOf(const Json &request, const char *key, const QString &fallback = {})
{
    const Json *value = jsonMember(request, key);
    return value && !value->is_null() ? textForm(*value) : fallback;
}

// Built outside the coroutines: g++ 12 cannot take string literals in a braced value inside one.
Json registerRequest(const QString &regId)
{
    const Json form{{"type", "app"},
                    {"device_id", regId.toStdString()},
                    {"app_version", "1.0.2"},
                    {"system_type", "linux"},
                    {"system_version", QSysInfo::kernelVersion().toStdString()},
                    {"operator", ""}};
    // With "form" true and an object as body, the HTTP session writes the members as url-encoded
    // pairs and sets the matching content type itself.
    return Json{{"url", (cloudApplicationHost() + QStringLiteral("/user/device/register/")).toStdString()},
                {"method", "POST"},
                {"form", true},
                {"body", form}};
}

Json uploadTokenRequest(const QString &benchKey, const QString &token, const QByteArray &form)
{
    // The bench key is percent-encoded to stay one path segment: "a/b" becomes "a%2Fb". The body
    // is already encoded text, so there is no "form" flag and the content type must be named here,
    // or the session's JSON default would go out.
    return Json{{"url", (cloudApplicationHost() + QLatin1Char('/') + QString::fromLatin1(uriComponent(benchKey))
                         + QStringLiteral("/disk/api/_token/"))
                            .toStdString()},
                {"method", "POST"},
                {"headers", Json{{"Authorization", ("Bearer " + token).toStdString()},
                                 {"Content-Type", "application/x-www-form-urlencoded"}}},
                {"body", form.toStdString()},
                {"timeout", 20}};
}

} // namespace

QCoro::Task<Json> RemoteBridge::_httpProxy(Json request)
{
    const Json *url = jsonMember(request, "url");
    if (!url || !url->is_string() || url->get_ref<const std::string &>().empty())
        co_return failedWith(QStringLiteral("invalid url"));
    QString target = qstr(*url);
    if (!target.startsWith(QLatin1String("http"))) {
        // Only a path may be glued to the API's origin: "@evil" or ".evil" would change its host.
        if (!target.startsWith(QLatin1Char('/')))
            co_return failedWith(QStringLiteral("invalid url"));
        target = cloudApplicationHost() + target;
    }
    // Only the address is replaced; method, headers, body and timeout reach the session as the
    // page gave them.
    request["url"] = target.toStdString();
    QPointer<RemoteShellPage> page = _page;
    // No member of the bridge is used after this await, so the coroutine needs no check that the
    // bridge still exists.
    Json reply = co_await page->_remoteHttp->request(std::move(request));
    if (!reply.value("ok", false))
        RunLog::writeDev(QStringLiteral("[REMOTE] http proxy failed: ") + textOf(reply, "error"));
    co_return reply;
}

// A kept token is returned without touching the network. Otherwise the first caller registers the
// device, and callers arriving meanwhile wait for its signal and share its reply. A failure is not
// final: the flag is cleared, so the next call registers again.
QCoro::Task<Json> RemoteBridge::_deviceToken()
{
    QPointer<RemoteBridge> self(this);
    const QString stored = RemoteDeviceToken::read();
    if (!stored.isEmpty())
        co_return Json{{"ok", true}, {"token", stored.toStdString()}};
    // One registration at a time: a call that comes while one runs takes its outcome.
    if (_fetchingToken) {
        co_await SignalWait(kTokenWaitMs).on(this, &RemoteBridge::_tokenFetched, 1);
        // A null reply means no registration has ended yet. The bridge must be tested first,
        // because the reply is its member.
        if (!self || _lastTokenReply.is_null())
            co_return failedWith(QStringLiteral("register failed"));
        co_return Json(_lastTokenReply); // a copy: the reply may go to several callers
    }
    _fetchingToken = true;
    Json reply;
    try {
        PreferenceStore &store = PreferenceStore::instance();
        QString regId = store.getString(QStringLiteral("remote.deviceRegId")).value_or(QString());
        if (regId.isEmpty()) {
            // The id is the current time in hexadecimal, for example 1700000000000 ms gives
            // "gpr-18bcfe56800". It is saved before the request goes out, so a retry after a
            // failed registration presents the same id.
            regId = QStringLiteral("gpr-") + QString::number(QDateTime::currentMSecsSinceEpoch(), 16);
            co_await store.setString(QStringLiteral("remote.deviceRegId"), regId);
        }
        RemoteHttpSession::Options options;
        // Turns off both directions: the session's cookies are not sent, and those of the reply
        // are not stored.
        options.sendCookies = false;
        options.timeoutSeconds = 15;
        const auto registration = registerRequest(regId);
        const Json answer = co_await _page->_remoteHttp->request(registration, options);
        // "ok" says only that an HTTP response came back and could be decoded; a 404 has it too.
        // Whether the registration worked is decided by the "code" in the body.
        if (!answer.value("ok", false))
            throw Failure(textOf(answer, "error"));
        const QString body = textOf(answer, "body");
        const std::optional<Json> parsed = parseJson(body);
        if (!parsed)
            throw Failure(QStringLiteral("the register reply is not JSON"));
        const Json *code = jsonMember(*parsed, "code");
        const Json *data = jsonMember(*parsed, "data");
        if (code && code->is_number() && code->get<double>() == 200 && data && data->is_string()) {
            // A token that cannot be written throws here, so the caller gets the error and not a
            // token that would be lost on the next start.
            co_await RemoteDeviceToken::store(qstr(*data));
            reply = Json{{"ok", true}, {"token", *data}};
        } else {
            RunLog::writeDev(QStringLiteral("[REMOTE] device register failed: ") + RunLog::clipped(body, 500));
            reply = failedWith(QStringLiteral("register failed"));
        }
    } catch (...) {
        // Nothing may leave this block as an exception: the steps below must still run, or the
        // flag would stay set and later calls would wait for a registration that is no longer
        // running.
        const QString error = failureText(std::current_exception());
        RunLog::writeDev(QStringLiteral("[REMOTE] deviceToken failed: ") + error);
        reply = failedWith(error);
    }
    // The bridge may have been destroyed during an await; its members and its signal are then out
    // of reach, but the reply is a local value.
    if (!self)
        co_return reply;
    // Flag and reply are set before the signal, because the waiting calls read the reply as soon
    // as the signal resumes them.
    _fetchingToken = false;
    _lastTokenReply = reply;
    Q_EMIT _tokenFetched();
    co_return reply;
}

// Runs in three steps: the user picks one file, the cloud API is asked for an upload token for its
// name and size, and the file is posted to the host named in that answer. Failures after the pick
// come back as "ok" false with a text, and a closed dialog as "cancelled".
QCoro::Task<Json> RemoteBridge::_diskUpload(Json request)
{
    QPointer<RemoteBridge> self(this);
    const QString benchKey = textOf(request, "benchKey");
    const QString token = textOf(request, "token");
    const QString folder = textOf(request, "path", QStringLiteral("临时文件"));
    const Json *tempValue = jsonMember(request, "temp");
    // Temporary is the default: a missing or null "temp", 1, "1" and true all give "1" in the
    // form, while 0, false or the text "true" give "0".
    const bool temp = !tempValue || tempValue->is_null() || (tempValue->is_number() && tempValue->get<double>() == 1)
                      || (tempValue->is_string() && qstr(*tempValue) == QLatin1String("1"))
                      || (tempValue->is_boolean() && tempValue->get<bool>());
    if (benchKey.isEmpty() || token.isEmpty())
        co_return failedWith(QStringLiteral("benchKey/token required"));
    try {
        const QString anyKind = QStringLiteral("any");
        const QStringList anyExtension;
        const QStringList chosen = co_await picker(anyKind, anyExtension, false);
        if (!self)
            co_return failedWith(QStringLiteral("cancelled"));
        if (chosen.isEmpty())
            co_return failedWith(QStringLiteral("cancelled"));
        const QFileInfo file(chosen.first());
        const QString name = file.fileName();
        // For a file "a b.txt" of 12 bytes the form begins "name=a%20b.txt&size=12". Encoding
        // keeps a "&" or "=" in a name from starting a new field.
        const QByteArray form = "name=" + uriComponent(name) + "&size=" + QByteArray::number(file.size())
                                + "&path=" + uriComponent(folder) + "&temp=" + (temp ? "1" : "0");
        const auto tokenRequest = uploadTokenRequest(benchKey, token, form);
        const Json answer = co_await _page->_remoteHttp->request(tokenRequest);
        if (!self)
            co_return failedWith(QStringLiteral("cancelled"));
        if (!answer.value("ok", false))
            throw Failure(textOf(answer, "error"));
        const std::optional<Json> parsed = parseJson(textOf(answer, "body"));
        if (!parsed)
            throw Failure(QStringLiteral("the token reply is not JSON"));
        // JSON that is no object has no code or message to show, so the HTTP status is reported,
        // as in "token: 502".
        if (!parsed->is_object())
            co_return failedWith(QStringLiteral("token: ") + QString::number(answer.value("status", 0)));
        const Json *code = jsonMember(*parsed, "code");
        if (!code || !code->is_number() || code->get<double>() != 200) {
            const Json *message = jsonMember(*parsed, "msg");
            // The server's own message is preferred, then its code, then the word "null".
            co_return failedWith(QStringLiteral("token: ")
                                 + (message ? textForm(*message)
                                    : code  ? textForm(*code)
                                            : QString::fromLatin1("null")));
        }
        const Json *data = jsonMember(*parsed, "data");
        if (!data || !data->is_object())
            throw Failure(QStringLiteral("the token reply has no data object"));

        auto *multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        const auto field = [multipart](const QByteArray &fieldName, const QString &value) {
            QHttpPart part;
            part.setHeader(QNetworkRequest::ContentDispositionHeader, "form-data; name=\"" + fieldName + "\"");
            part.setBody(value.toUtf8());
            multipart->append(part);
        };
        field("token", textOf(*data, "token"));
        field("key", textOf(*data, "key"));
        // The multipart owns the file, since the body is read from it while the upload runs;
        // deleting the multipart on a failed open frees both.
        auto *source = new QFile(file.absoluteFilePath(), multipart);
        if (!source->open(QIODevice::ReadOnly)) {
            delete multipart;
            throw Failure(QStringLiteral("cannot read ") + name);
        }
        QHttpPart filePart;
        QString quotedName = name;
        // The name stands between quotes in the header, where a quote of its own would end it
        // early: a"b.txt is sent as a_b.txt.
        quotedName.replace(QLatin1Char('"'), QLatin1Char('_'));
        filePart.setHeader(QNetworkRequest::ContentDispositionHeader,
                           QStringLiteral("form-data; name=\"file\"; filename=\"%1\"").arg(quotedName).toUtf8());
        filePart.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
        // The part reads from the open file during sending, so the content is not loaded into
        // memory first.
        filePart.setBodyDevice(source);
        multipart->append(filePart);
        QNetworkRequest upload{QUrl(textOf(*data, "up_host"))};
        // deleteLater, not delete: the coroutine can be resumed from within one of the reply's own
        // signals, where destroying the reply at once is not allowed.
        std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
            _page->_remoteHttp->client().post(upload, multipart), [](QNetworkReply *r) { r->deleteLater(); });
        // Multipart and file must last as long as the request, so they become children of the
        // reply and go with it.
        multipart->setParent(reply.get());
        // A reply that has already finished will not signal again, so it is tested before waiting.
        // The time limit ends once the response head arrives; the wait below is for the rest.
        if (!reply->isFinished()
            && co_await SignalWait(kUploadLimitMs)
                       .on(reply.get(), &QNetworkReply::metaDataChanged, 1)
                       .on(reply.get(), &QNetworkReply::finished, 2)
                   == SignalWait::TimedOut) {
            reply->abort();
            throw Failure(QStringLiteral("upload timed out"));
        }
        if (!reply->isFinished())
            co_await SignalWait(-1).on(reply.get(), &QNetworkReply::finished, 1);
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Without a status no HTTP response arrived, and the network error is the only explanation
        // there is.
        if (!status.isValid())
            throw Failure(reply->errorString());
        if (status.toInt() != 200)
            co_return failedWith(QStringLiteral("upload %1: ").arg(status.toInt())
                                 + QString::fromUtf8(reply->readAll()));
        // The address comes from the token reply, not from the answer to the upload, of which only
        // the status counts.
        co_return Json{{"ok", true},
                       {"url", textOf(*data, "url").toStdString()},
                       {"name", name.toStdString()},
                       {"size", file.size()}};
    } catch (...) {
        const QString error = failureText(std::current_exception());
        RunLog::writeDev(QStringLiteral("[REMOTE] diskUpload failed: ") + error);
        co_return failedWith(error);
    }
}
