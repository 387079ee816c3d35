#pragma once
// The remote-control package: the web application ("index.html", "panel.html" and their files) that
// the loopback server serves under "/remote/" from "remote_pkg" in the application support folder.
// The copy shipped with the Console is installed when the disk has none or an older one; newer
// versions come through the application update road, are verified, unpacked beside the installed
// one and swapped in. Nothing is kept in memory.
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "core/remote/package_archive.h"

// One version of the package as the update service describes it.
struct RemotePkgEdition {
    QString version;
    QString downloadUrl;
    QString sha256; // lower-case hexadecimal
};

class RemotePkg {
public:
    // What the package needs of the application update road. Until the Console sets it, no update is
    // looked for (checkUpdate gives false).
    struct UpdateRoad {
        // The version the current edition announces for the package "remote"; none or "" when none.
        std::function<QCoro::Task<std::optional<QString>>()> latestVersion;
        // The package query for that version; none on any failure.
        std::function<QCoro::Task<std::optional<RemotePkgEdition>>(QString version)> package;
    };
    static UpdateRoad updateRoad;
    // Version order (-1, 0, 1); throws a format failure for a text that is not a version. The update
    // road may put its own order here.
    static std::function<int(const QString &a, const QString &b)> compareVersions;

    // Sizes the archives may have.
    static inline qint64 maxDownloadBytes = 64LL << 20;
    static inline PackageArchiveLimits archiveLimits;
    // The whole download must arrive within this.
    static inline int downloadTimeoutMs = 300'000;

    // The package folder (not created by this).
    static QString dir();
    // The packaged copy in the install tree: "assets/remote_pkg.zip" beside the program.
    static QString bundledArchive();
    static QCoro::Task<QString> localVersion();
    static QCoro::Task<bool> hasPackage();
    // Installs the packaged copy when the disk has none or an older one. Never fails: failures are
    // logged.
    static QCoro::Task<> ensureBundled();
    // Downloads, verifies and swaps in a newer package; true only once it is completely in place.
    // Never fails: failures are logged and give false.
    static QCoro::Task<bool> checkUpdate();
    // The part of checkUpdate after the road named the edition to fetch (the update road may start
    // here): true when it was installed. Throws on any failure, leaving the installed package as it was.
    static QCoro::Task<bool> installEdition(RemotePkgEdition edition);

    // The safe relative path of an entry name ("/"-separated), or none.
    static std::optional<QString> _relativePackagePath(const QString &entryName);
    // Moves the staged folder to the package folder's place, putting the old one back on failure.
    static void _replacePackage(const QString &staged, const QString &packageDir, const QString &work);
};
