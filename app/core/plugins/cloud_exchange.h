#pragma once
// One HTTP exchange with the maker's cloud for the plugin catalog and the plugin sync. Every exchange
// has a deadline and a cap on the reply's size; the user's sign-in token is sent to https hosts only,
// and redirects are not followed (a token never travels on to another host).
#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QString>
#include <QUrl>
#include <optional>
#include <qcoro/qcorotask.h>

class PreferenceStore;

struct CloudReply {
    int status = 0;
    QByteArray body;
};

struct CloudRequest {
    QUrl url;
    // Empty: no "Authorization" header. Set: "Bearer " + token, and the url must be https.
    QString token;
    QList<QPair<QByteArray, QByteArray>> headers;
    // Set: a POST of these form fields (URL-encoded UTF-8), in this order; else a GET.
    std::optional<QList<QPair<QString, QString>>> form;
    int timeoutMs = 15'000;
    qsizetype maxBytes = 8 * 1024 * 1024;
};

// The status and the whole body. Throws a Failure when the token would leave over plain http, when no
// whole reply arrives within the deadline, when the connection breaks, or when the body exceeds
// maxBytes.
QCoro::Task<CloudReply> cloudExchange(QNetworkAccessManager &http, CloudRequest request);

// The signed-in user's token: the preference "userToken", the empty text when absent.
QString cloudUserToken(const PreferenceStore &store);
