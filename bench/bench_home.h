#pragma once
// A private home for a benchmark run: settings, logs and data stay out of the user's folders, and the
// program's install tree lies inside it. Made the working folder.
#include <QDir>
#include <QTemporaryDir>

#include "base/app_paths.h"
#include "base/run_log.h"

inline void useBenchHome(const QTemporaryDir &home)
{
    for (const auto &[name, sub] : {std::pair{"HOME", ""},
                                    {"XDG_CONFIG_HOME", "/config"},
                                    {"XDG_DATA_HOME", "/data"},
                                    {"XDG_CACHE_HOME", "/cache"},
                                    {"XDG_RUNTIME_DIR", "/run"}})
        qputenv(name, (home.path() + QLatin1String(sub)).toUtf8());
    QDir().mkpath(home.path() + QStringLiteral("/run"));
    QDir().mkpath(home.path() + QStringLiteral("/app/console"));
    AppPaths::setProgramPathOverride(home.path() + QStringLiteral("/app/console/Console"));
    QDir::setCurrent(home.path());
    RunLog::init();
}
