#pragma once
// The remote application's HTTP client: one exchange per "http" bridge call, with a cookie jar of
// its own that keeps each host's cookies for that host alone (also across redirects, which it
// follows itself) and lives in memory only.
#include "base/json.h"

#include <QList>
#include <QMap>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPair>
#include <QString>
#include <qcoro/qcorotask.h>

class RemoteHttpSession : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxRedirects = 5;

    explicit RemoteHttpSession(QObject *parent = nullptr);

    struct Options {
        bool sendCookies = true;
        int timeoutSeconds = 0; // 0: the request's "timeout", else 20 s
    };
    // {"ok":true,"status","headers","body"} (+ "bodyBase64" and "contentType" for images) or
    // {"ok":false,"error"}; never throws.
    QCoro::Task<Json> request(Json request, Options options);
    QCoro::Task<Json> request(Json request) { return this->request(std::move(request), Options{}); }
    void clearCookies() { _cookies.clear(); }
    // Every later request fails.
    void close();

    QNetworkAccessManager &client() { return _client; }
    // The cookies kept for a host, in the order they were first set.
    QList<QPair<QString, QString>> cookiesOf(const QString &host) const { return _cookies.value(host); }

    static QString _imageMime(const QString &contentType, const QByteArray &body);
    void _storeCookies(const QString &host, const QString &setCookie);
    // Seconds: a number clamped to 1..60 and cut to whole seconds; anything else 20.
    static int timeoutOf(const Json &value);
    // The form body of an object: key=value pairs, each part encoded as a URI component.
    static QByteArray formBody(const Json &object);

private:
    QNetworkAccessManager _client;
    QMap<QString, QList<QPair<QString, QString>>> _cookies;
    bool _closed = false;
};

// encodeURIComponent: letters, digits and - _ . ! ~ * ' ( ) stay, all else is %XX of its UTF-8 bytes.
QByteArray uriComponent(const QString &text);
