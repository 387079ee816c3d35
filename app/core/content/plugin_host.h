#pragma once
// Cloud plugin show pages are downloaded once into the media cache and shown from the loopback
// server, so a plugin keeps working while the cloud is slow or away.
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class PluginHost {
public:
    PluginHost() = delete;

    // The whole download may take this long (15 s; tests shorten it).
    static int downloadTimeoutMs;

    // True when the url is a show page of the cloud application host.
    static bool isPluginUrl(const QString &url);
    // The page's loopback address once it is in the cache, or none when it could not be fetched.
    static QCoro::Task<std::optional<QString>> ensure(QString url, QString clientText, QString area);
};
