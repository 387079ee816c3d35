#pragma once
// The "glimmerpane" link scheme: remote-control links in the Console's arguments become pending
// requests for the remote-control shell, and the scheme is registered for this program.
#include "base/json.h"

#include <QStringList>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class DeepLink {
public:
    DeepLink() = delete;

    // Called after a pending value was written, while the remote-control shell is open.
    static std::function<void()> remoteLinkHook;

    // Handles every link among the arguments, then registers the scheme.
    static QCoro::Task<> init(QStringList arguments);
    // The link part alone: also used for the arguments of a second start handed to this instance.
    static void handleArguments(const QStringList &arguments);
    static void _handle(const QUrl &uri);
    static std::optional<Json> parseRemoteCommand(const QUrl &uri);
    // The scheme handler entry in <data>/applications, then the handler default through xdg-mime.
    static QCoro::Task<> _registerWindowsProtocol();

    static QString desktopEntryPath();
    // Query values decoded as URL query components; a repeated name keeps its last value.
    static QString queryValue(const QUrl &uri, const QString &name);

private:
    static void _store(const QString &key, const Json &value);
};
