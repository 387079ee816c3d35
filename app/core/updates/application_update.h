#pragma once
// The Console's editions in the cloud: the latest edition of this client, a given version of the
// remote-control package, and whether an edition applies to the running version.
#include "core/updates/application_edition.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

class ApplicationUpdate {
public:
    ApplicationUpdate() = delete;

    static constexpr const char *kRunningVersion = GP_APP_VERSION;
    static constexpr int kQueryTimeoutMs = 15'000;

    // Nothing on any failure (network, time-out, an answer that is not an edition).
    static QCoro::Task<std::optional<ApplicationEdition>> latest();
    // The edition describing that version of the remote-control package; nothing on any failure.
    static QCoro::Task<std::optional<ApplicationEdition>> package(QString version);

    // Semantic version order; throws FormatError for a text that is not a version.
    static int compareVersions(const QString &a, const QString &b);
    static bool isNewer(const QString &a, const QString &b) { return compareVersions(a, b) == 1; }
    // A forced edition applies when it differs from the running version (it may lower it), any
    // other when it is newer.
    static bool shouldApply(const ApplicationEdition &edition);
};
