#pragma once
// ZIP archives of the remote-control package, read whole into memory with libarchive, within size
// limits. Names are given as stored; what they may be is the caller's decision.
#include <QByteArray>
#include <QList>
#include <QString>

struct PackageArchiveEntry {
    enum class Kind { file, folder, other }; // other: links, devices and anything else
    QString name;
    Kind kind = Kind::file;
    QByteArray data; // files only
};

struct PackageArchiveLimits {
    qint64 maxEntryBytes = 32LL << 20;
    qint64 maxTotalBytes = 128LL << 20;
    int maxEntries = 4000;
};

// Every entry in stored order. Throws a format failure for an archive that cannot be read, an entry
// whose CRC-32 does not match (when verifyCrc), or one beyond the limits.
QList<PackageArchiveEntry> readPackageArchive(const QByteArray &zip, bool verifyCrc,
                                              const PackageArchiveLimits &limits = {});
