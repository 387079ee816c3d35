#pragma once
// Uploads one reviewed local plugin draft to the signed-in user's private cloud plugins: its texts,
// then its data, then finds it in the user's list to learn its cloud slug and version. Made for one
// sync and dropped; the caller records the result with AgentPluginStore::markSynced.
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QString>
#include <qcoro/qcorotask.h>

#include "base/json.h"
#include "core/plugins/cloud_exchange.h"

class AgentPluginCloud {
public:
    // http is not owned (the caller closes it after the sync); token is the user's sign-in token.
    AgentPluginCloud(QNetworkAccessManager *http, QString token);

    // {"cloudId","cloudSlug","cloudVersion"} of the saved plugin. record is what AgentPluginStore::read
    // gives; its current content must be the reviewed one.
    QCoro::Task<Json> sync(Json record);

    QCoro::Task<Json> _post(QString path, QList<QPair<QString, QString>> fields);
    QCoro::Task<Json> _findMyPlugin(qint64 id);
    static Json _decode(const CloudReply &response);

    static inline int timeoutMs = 20'000;

private:
    QNetworkAccessManager *_http;
    QString _token;
};
