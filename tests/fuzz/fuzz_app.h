#pragma once
// What the fuzz targets of the Console's Qt code share: the process's one application object and a
// private folder that lives as long as the process.
#include <QCoreApplication>
#include <QString>
#include <QTemporaryDir>

#include <cstdlib>

// Made on first use.
inline QCoreApplication &fuzzApplication()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// The application object first, then the folder (made on first use).
inline QString fuzzFolder()
{
    fuzzApplication();
    static QTemporaryDir folder;
    if (!folder.isValid())
        std::abort();
    return folder.path();
}
