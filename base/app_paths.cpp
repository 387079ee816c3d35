/*
 * Works out folders from the environment and from where the program runs. The configuration, data
 * and cache folders share one lookup, which takes an absolute variable or falls back below the
 * home folder, and the preferences and support folders are paths built on top of it. Among these
 * getters only runtimeDir() may create a folder, when its variable gives no usable path.
 */
#include "base/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {
QString programOverride;
}

QString AppPaths::homeDir()
{
    const QString home = qEnvironmentVariable("HOME");
    return home.isEmpty() ? QDir::homePath() : home;
}

QString AppPaths::xdg(const char *name, const char *fallbackBelowHome)
{
    // The base directory spec says relative values are invalid and must be ignored.
    const QString value = qEnvironmentVariable(name);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::cleanPath(homeDir() + QLatin1Char('/') + QLatin1String(fallbackBelowHome));
}

QString AppPaths::configHome()
{
    return xdg("XDG_CONFIG_HOME", ".config");
}
QString AppPaths::dataHome()
{
    return xdg("XDG_DATA_HOME", ".local/share");
}
QString AppPaths::cacheHome()
{
    return xdg("XDG_CACHE_HOME", ".cache");
}

QString AppPaths::runtimeDir()
{
    const QString value = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    // The user id in the name gives each user of a shared temp folder a separate folder.
    const QString dir = tempDir() + QStringLiteral("/glimmerpane-runtime-%1").arg(::getuid());
    makePrivateDir(dir);
    return dir;
}

QString AppPaths::tempDir()
{
    return QDir::cleanPath(QDir::tempPath());
}

QString AppPaths::preferencesDir()
{
    return configHome() + QStringLiteral("/Morvane/Glimmerpane");
}

QString AppPaths::appSupportDir()
{
    return dataHome() + QStringLiteral("/Morvane/Glimmerpane");
}

QString AppPaths::programPath()
{
    if (!programOverride.isEmpty())
        return programOverride;
    // applicationFilePath() needs an application object; before one exists the /proc link is
    // resolved instead.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QString AppPaths::programDir()
{
    return QFileInfo(programPath()).absolutePath();
}

void AppPaths::setProgramPathOverride(const QString &path)
{
    // Made absolute at once, so a later change of the working directory does not move it.
    programOverride = path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
}

bool AppPaths::makePrivateDir(const QString &path)
{
    if (!QDir().mkpath(path))
        return false;
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // mkpath() leaves the mode to the umask, so a folder that came out as 0755 is tightened to
    // 0700 here.
    if ((st.st_mode & 0777) != 0700 && st.st_uid == ::getuid())
        return ::chmod(native.constData(), 0700) == 0;
    return true;
}
