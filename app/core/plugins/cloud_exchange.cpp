/*
 * Carries out a single GET or form POST as a coroutine and sorts its outcome into a returned reply
 * or a thrown failure. The request is checked and built first; then a slot gathers the body while
 * the coroutine is suspended waiting for the reply to finish. The slot and the coroutine share the
 * body and the oversized flag, both locals of the frame, so the reply must be disconnected before
 * the frame goes. On waking, the deadline is judged first, then the size, then the connection.
 */
#include "core/plugins/cloud_exchange.h"

#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrlQuery>

#include <memory>

#include "base/failure.h"
#include "base/signal_wait.h"
#include "core/content/cloud_hosts.h"
#include "platform/preference_store.h"

namespace {

// The system's authorities plus those of the cloud's trust setting.
QSslConfiguration sslConfiguration()
{
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    const QString caFile = cloudCaFile();
    if (!caFile.isEmpty()) {
        QFile file(caFile);
        if (!file.open(QIODevice::ReadOnly))
            throw Failure(QStringLiteral("cannot read the cloud's certificate authorities: ") + caFile);
        // setCaCertificates replaces the whole list, so the extra authorities are appended to the
        // present ones; setting them alone would drop the others.
        QList<QSslCertificate> authorities = ssl.caCertificates();
        authorities += QSslCertificate::fromData(file.readAll(), QSsl::Pem);
        ssl.setCaCertificates(authorities);
    }
    return ssl;
}

QByteArray formBody(const QList<QPair<QString, QString>> &fields)
{
    QByteArray body;
    for (const auto &[name, value] : fields) {
        // Even an empty name and value leave "=" in the body, so this test is true from the second
        // field on. The pairs (a, "x y") and (b, "&") give "a=x%20y&b=%26".
        if (!body.isEmpty())
            body.append('&');
        body.append(QUrl::toPercentEncoding(name));
        body.append('=');
        body.append(QUrl::toPercentEncoding(value));
    }
    return body;
}

} // namespace

QCoro::Task<CloudReply> cloudExchange(QNetworkAccessManager &http, CloudRequest request)
{
    if (!request.token.isEmpty() && request.url.scheme() != QLatin1String("https"))
        throw StateError(QStringLiteral("the sign-in token is sent to https hosts only"));
    QNetworkRequest outgoing(request.url);
    outgoing.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Zero turns off Qt's own transfer timeout, which leaves the wait below as the one deadline
    // for the whole exchange.
    outgoing.setTransferTimeout(0);
    if (request.url.scheme() == QLatin1String("https"))
        outgoing.setSslConfiguration(sslConfiguration());
    if (!request.token.isEmpty())
        outgoing.setRawHeader("Authorization", "Bearer " + request.token.toUtf8());
    for (const auto &[name, value] : std::as_const(request.headers))
        outgoing.setRawHeader(name, value);

    // Dropped with the frame: nothing of the reply may reach the frame's locals after that.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(nullptr, [](QNetworkReply *r) {
        // Must come before abort(), which emits signals at once: body and oversized are declared
        // after reply and so are already destroyed when this runs at the end of the frame.
        QObject::disconnect(r, nullptr, nullptr, nullptr);
        r->abort();
        r->deleteLater();
    });
    if (request.form) {
        outgoing.setHeader(QNetworkRequest::ContentTypeHeader,
                           QByteArrayLiteral("application/x-www-form-urlencoded; charset=utf-8"));
        reply.reset(http.post(outgoing, formBody(*request.form)));
    } else {
        reply.reset(http.get(outgoing));
    }

    // The body is taken as it comes, so an oversized reply is cut off without being held whole.
    QByteArray body;
    bool oversized = false;
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(),
                     [&body, &oversized, &request, r = reply.get()] {
                         if (oversized)
                             return;
                         body += r->readAll();
                         if (body.size() > request.maxBytes) {
                             oversized = true;
                             // Aborting makes the reply finish, which wakes the wait early; the
                             // flag set just before tells this case from a broken connection.
                             r->abort();
                         }
                     });
    const int woke = co_await SignalWait(request.timeoutMs).on(reply.get(), &QNetworkReply::finished, 1);
    if (woke == SignalWait::TimedOut)
        throw Failure(QStringLiteral("cloud request timed out after %1 ms").arg(request.timeoutMs));
    if (!oversized)
        body += reply->readAll();
    // The size is tested again because the last bytes may have been added after the wait. A body
    // of exactly maxBytes passes.
    if (oversized || body.size() > request.maxBytes)
        throw Failure(QStringLiteral("cloud reply exceeds %1 bytes").arg(request.maxBytes));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // No status, or a reply whose connection broke: nothing of it is used. An HTTP error status
    // with a whole body is the caller's to judge.
    const QNetworkReply::NetworkError error = reply->error();
    // A connection lost halfway counts as broken even when status 200 had arrived, while a 404 or
    // 500 falls outside both ranges and is returned with its body.
    const bool broken = (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)
                        || (error >= QNetworkReply::ProtocolUnknownError && error <= QNetworkReply::ProtocolFailure);
    if (status == 0 || broken)
        throw Failure(QStringLiteral("cloud request failed: ") + reply->errorString());
    co_return CloudReply{status, body};
}

QString cloudUserToken(const PreferenceStore &store)
{
    return store.getString(QStringLiteral("userToken")).value_or(QString());
}
