#pragma once
// Small HTTP client calls of the Console's cloud services: one request with a time limit for the
// whole exchange, and a download into a file with a deadline and a size cap. Failures are answers,
// never exceptions.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

struct HttpAnswer {
    // 0 when no HTTP answer arrived (network failure, time-out).
    int status = 0;
    QByteArray body;
    // Why no answer arrived; empty when one did.
    QString error;

    bool answered() const { return status != 0; }
};

struct HttpDownloadLimits {
    // Until the response head arrives.
    int headTimeoutMs = 600'000;
    // For the whole download, head included.
    int deadlineMs = 1'800'000;
    // Largest body accepted, in bytes.
    qint64 maxBytes = 1'024LL * 1024 * 1024;
};

class HttpClient {
public:
    HttpClient() = delete;

    using Headers = QList<QPair<QByteArray, QByteArray>>;

    // method "GET" or "POST"; the whole exchange must end within timeoutMs.
    static QCoro::Task<HttpAnswer> request(QByteArray method, QUrl url, int timeoutMs, QByteArray body = {},
                                           Headers headers = {});
    // Streams a body answered with 200 into the file at path (created or truncated). The answer's
    // body is empty; status is the HTTP status, error says why the file is not the whole body.
    static QCoro::Task<HttpAnswer> download(QUrl url, QString path, HttpDownloadLimits limits);
};
