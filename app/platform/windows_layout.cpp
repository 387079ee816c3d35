/*
 * Derives the installed programs' paths by joining strings onto what AppPaths reports, without
 * checking that they exist; only the legacy cleanup changes the disk.
 */
#include "platform/windows_layout.h"

#include "base/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

QString WindowsLayout::installRoot()
{
    // path() drops the last component, so a program directory of /opt/app/console gives /opt/app.
    return QFileInfo(AppPaths::programDir()).path();
}

QString WindowsLayout::rendererPath()
{
    return installRoot() + QStringLiteral("/renderer/Renderer");
}

QString WindowsLayout::launcherPath()
{
    return installRoot() + QStringLiteral("/Glimmerpane");
}

QString WindowsLayout::areaPath()
{
    return AppPaths::programDir() + QStringLiteral("/Area");
}

QStringList WindowsLayout::legacyFilePaths()
{
    const QString root = installRoot();
    return {root + QStringLiteral("/console/Glimmerpane"), root + QStringLiteral("/renderer/Area")};
}

bool WindowsLayout::isConsole()
{
    return QFileInfo(AppPaths::programPath()).fileName().toLower() == QStringLiteral("console");
}

QString WindowsLayout::launchPath()
{
    return isConsole() ? launcherPath() : AppPaths::programPath();
}

QStringList WindowsLayout::cleanupLegacyFiles()
{
    QStringList failed;
    // A failure is noted and the loop goes on, so one stubborn file does not keep the others from
    // being deleted.
    for (const QString &path : legacyFilePaths()) {
        // A file that is not there is no failure; unlink reports every other problem itself.
        if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
            failed.append(path);
    }
    return failed;
}
