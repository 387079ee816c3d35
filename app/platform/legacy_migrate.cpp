/*
 * Copies the first old preference file found to the path PreferenceStore uses by default, and does
 * nothing once a file exists there. A failure is only logged, so the start goes on, and a later
 * call tries again while the target is still missing.
 */
#include "platform/legacy_migrate.h"

#include "base/run_log.h"
#include "base/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/preference_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <utility>

void migrateLegacyAppData()
{
    const QString base = AppPaths::configHome();
    if (base.isEmpty())
        return;
    const QString target = PreferenceStore::defaultFilePath();
    if (QFileInfo::exists(target))
        return;
    // Tried in this order: with /home/u/.config as base, the first path is
    // /home/u/.config/com.morvane/vexalon/ui_preferences.json.
    const std::pair<QString, QString> sources[] = {
        {QStringLiteral("com.morvane"), QStringLiteral("vexalon")},
        {QStringLiteral("Morvane"), QStringLiteral("vexalon")},
    };
    for (const auto &[company, product] : sources) {
        const QString source =
            base + QLatin1Char('/') + company + QLatin1Char('/') + product + QStringLiteral("/ui_preferences.json");
        if (!QFileInfo(source).isFile())
            continue;
        QFile file(source);
        QString error;
        if (!file.open(QIODevice::ReadOnly))
            error = file.errorString();
        else if (!AppPaths::makePrivateDir(QFileInfo(target).path()))
            error = QStringLiteral("cannot create ") + QFileInfo(target).path();
        else
            error = writeFileAtomically(target, file.readAll(), 0600);
        if (error.isEmpty())
            RunLog::write(QStringLiteral("[APP] migrated legacy app data from ") + company + QLatin1Char('/')
                          + product);
        else
            RunLog::writeDev(QStringLiteral("[APP] legacy migrate failed: ") + error);
        // The first source that exists ends the search even when its copy failed; the second one
        // is no fallback for it.
        return;
    }
}
