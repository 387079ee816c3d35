#pragma once
// The device service's client of the cloud's plugin catalog: searches the official catalog or the
// signed-in user's own cloud plugins, and describes one plugin for an agent with its agent contract
// and a command template. Keeps no cache: every call asks the cloud again.
#include <QNetworkAccessManager>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "base/json.h"

class PluginCatalog {
public:
    // http is not owned and never closed here; userToken is read at each search (empty: signed out).
    PluginCatalog(QNetworkAccessManager *http, std::function<QString()> userToken);

    // Entries of the first page (50) whose slug, title or abstract holds the query, at most size of
    // them, each with "official" set. The user's plugins (official false) need a signed-in user; without
    // one the list is empty and the cloud is not asked.
    QCoro::Task<Json> search(QString query, int size, bool official = true);
    // The entry with exactly that slug plus "agent" (its contract, a command template and a note), or
    // null when there is none.
    QCoro::Task<Json> describe(QString slug, bool official);
    // The agent contract declared by an official plugin's show page, or none.
    QCoro::Task<std::optional<Json>> _officialMetadata(Json entry);

    static inline int timeoutMs = 15'000;

private:
    QNetworkAccessManager *_http;
    std::function<QString()> _userToken;
};
