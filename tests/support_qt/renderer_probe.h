#pragma once
// The renderer probe standing in for the renderer and placeholder programs of a temporary install
// tree: it records every line it receives in a folder the tests read.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include "qt_test_support.h"

namespace gp::test {

// The probe's record folder inside the home, made and handed to the probes through GP_PROBE_DIR.
inline QString useProbeRecords(const TempHome &home)
{
    const QString dir = home.path(QStringLiteral("probe"));
    QDir().mkpath(dir);
    qputenv("GP_PROBE_DIR", dir.toUtf8());
    return dir;
}

// Copies the probe to the program's path (replacing what is there); true when it can run there.
inline bool installProbeAs(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile::remove(path);
    return QFile::copy(qEnvironmentVariable("GP_RENDERER_PROBE"), path)
           && QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
}

} // namespace gp::test
