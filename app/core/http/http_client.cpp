/*
 * Sends HTTP requests through one shared network manager and reports each outcome as an
 * HttpAnswer. request() collects the whole body in memory, while download() first waits for the
 * head, then moves the body to a file in chunks under one deadline and a byte limit. Both are
 * coroutines that suspend on reply signals, and a ReplyOwner in their frame aborts and frees the
 * reply on each way out.
 */
#include "core/http/http_client.h"

#include "base/signal_wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <algorithm>
#include <memory>

namespace {

// The application object owns the manager. The QPointer turns null when that object deletes it, so
// a later call makes a new one instead of using a dangling pointer.
QNetworkAccessManager *client()
{
    static QPointer<QNetworkAccessManager> shared;
    if (!shared)
        shared = new QNetworkAccessManager(QCoreApplication::instance());
    return shared;
}

// Before a head has arrived the attribute is an invalid QVariant, which converts to 0.
int statusOf(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// The reply goes with the calling coroutine's frame, however that ends.
struct ReplyOwner {
    // A QPointer, because the reply is a child of the manager and can be deleted with it while a
    // coroutine is suspended.
    QPointer<QNetworkReply> reply;
    ~ReplyOwner()
    {
        if (reply) {
            reply->abort();
            reply->deleteLater();
        }
    }
};

} // namespace

QCoro::Task<HttpAnswer> HttpClient::request(QByteArray method, QUrl url, int timeoutMs, QByteArray body,
                                            Headers headers)
{
    HttpAnswer answer;
    QNetworkRequest request(url);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    ReplyOwner owner{client()->sendCustomRequest(request, method, body)};
    QNetworkReply *reply = owner.reply;
    // A reply that has already finished will not emit the signal again, so waiting for it would
    // only run into the time limit.
    if (!reply->isFinished()) {
        const int woke = co_await SignalWait(timeoutMs).on(reply, &QNetworkReply::finished, 1);
        if (woke == SignalWait::TimedOut || !owner.reply) {
            answer.error = QStringLiteral("timed out after %1 ms").arg(timeoutMs);
            co_return answer;
        }
    }
    answer.status = statusOf(reply);
    answer.body = reply->readAll();
    // An HTTP error status such as 404 is still an answer and leaves the error empty.
    if (!answer.answered())
        answer.error = reply->errorString();
    co_return answer;
}

QCoro::Task<HttpAnswer> HttpClient::download(QUrl url, QString path, HttpDownloadLimits limits)
{
    HttpAnswer answer;
    QElapsedTimer clock;
    clock.start();
    // Caps a step by what remains of the whole deadline: with 1,800,000 ms allowed and 1,500,000
    // ms gone, a 600,000 ms step gets 300,000 ms. It does not go below 0.
    const auto left = [&](int within) {
        return int(std::max<qint64>(0, std::min<qint64>(within, limits.deadlineMs - clock.elapsed())));
    };

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    ReplyOwner owner{client()->get(request)};
    QNetworkReply *reply = owner.reply;
    // Limits what Qt holds unread to 1 MiB, so a fast sender cannot fill memory ahead of the disk.
    reply->setReadBufferSize(1 << 20);
    if (!reply->isFinished() && statusOf(reply) == 0) {
        const int woke = co_await SignalWait(left(limits.headTimeoutMs))
                             .on(reply, &QNetworkReply::metaDataChanged, 1)
                             .on(reply, &QNetworkReply::finished, 2);
        if (woke == SignalWait::TimedOut || !owner.reply) {
            answer.error = QStringLiteral("no answer in time");
            co_return answer;
        }
    }
    answer.status = statusOf(reply);
    if (answer.status != 200) {
        if (!answer.answered())
            answer.error = reply->errorString();
        co_return answer;
    }
    // Checked before the file is opened, so a body announced as too large does not truncate an
    // existing file.
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && announced.toLongLong() > limits.maxBytes) {
        answer.error = QStringLiteral("too large (%1 bytes announced)").arg(announced.toLongLong());
        co_return answer;
    }

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        answer.error = file.errorString();
        co_return answer;
    }
    qint64 received = 0;
    for (;;) {
        while (owner.reply && reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(256 * 1024);
            // Counted before the write, so the file never grows beyond maxBytes even when no
            // length was announced.
            received += chunk.size();
            if (received > limits.maxBytes) {
                answer.error = QStringLiteral("too large (over %1 bytes)").arg(limits.maxBytes);
                co_return answer;
            }
            if (file.write(chunk) != chunk.size()) {
                answer.error = file.errorString();
                co_return answer;
            }
        }
        // Tested after the buffer is drained and with no suspension in between, so the last bytes
        // of a finished reply are not left behind.
        if (!owner.reply || reply->isFinished())
            break;
        const int woke = co_await SignalWait(left(limits.deadlineMs))
                             .on(reply, &QNetworkReply::readyRead, 1)
                             .on(reply, &QNetworkReply::finished, 2);
        if (woke == SignalWait::TimedOut) {
            answer.error = QStringLiteral("download not finished within %1 ms").arg(limits.deadlineMs);
            co_return answer;
        }
    }
    // QFile buffers writes, so a full disk may show only here.
    if (!file.flush()) {
        answer.error = file.errorString();
        co_return answer;
    }
    file.close();
    if (!owner.reply || reply->error() != QNetworkReply::NoError) {
        answer.error = owner.reply ? reply->errorString() : QStringLiteral("download ended");
        co_return answer;
    }
    // A body cut short is not the package.
    if (announced.isValid() && received != announced.toLongLong())
        answer.error = QStringLiteral("download incomplete (%1 of %2 bytes)").arg(received).arg(announced.toLongLong());
    co_return answer;
}
