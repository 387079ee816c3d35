#pragma once
// Downloads an edition's package (an archive of the install tree), checks its digest, unpacks it
// safely into a staging folder and checks the layout there; then writes the updater script that
// waits for the Console to end, copies the staged tree over the installation (putting the old files
// back when that fails) and starts the launcher.
//
// The remote-control package's update uses the same pieces: fetchVerified() and unpack() with its
// own layout check.
#include "core/http/http_client.h"

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <optional>

class OtaUpdater {
public:
    OtaUpdater();

    // Where the private folders are made (the system's temporary folder unless replaced).
    QString tempRoot;
    // The installation the script updates and the launcher it starts afterwards.
    QString installRoot;
    QString launcherPath;
    // Where the script writes its log.
    QString logFolder;
    HttpDownloadLimits limits;

    // Files every package holds, relative to its root; the last ones (the programs) are made executable.
    static const QStringList kRequiredFiles;
    // Files of the former layout; a package holding one is refused.
    static const QStringList kLegacyFiles;

    // The staging folder, or nothing (every failure is logged with "[OTA]"). Throws only when no
    // private temporary folder can be made.
    QCoro::Task<std::optional<QString>> downloadAndStage(QString url, QString sha256);
    // Writes the updater script into a new private folder and starts it detached; throws when it
    // cannot. The caller ends the Console afterwards.
    QCoro::Task<> applyAndRestart(QString staged, qint64 consolePid);

    // Downloads into file and checks its SHA-256 (required); an empty text, or why it failed.
    QCoro::Task<QString> fetchVerified(QString url, QString sha256, QString file);
    // Unpacks the archive into the empty folder target; an empty text, or why it failed. Entries
    // with absolute paths or "..", links that leave the target and special files are refused.
    static QString unpack(const QString &archive, const QString &target);
    // The layout check of a staged Console; an empty text, or what is wrong.
    static QString checkLayout(const QString &staged);

    // A new private (0700) folder under tempRoot whose name starts with prefix; throws when none.
    QString makePrivateFolder(const QString &prefix) const;
};
