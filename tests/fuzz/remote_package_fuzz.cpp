// The remote-control package's archive reading: any bytes, as a bundled copy (CRC not checked) and as
// a download (CRC checked), under small limits. The reader either throws its format failure or gives
// entries within the limits, and every name the unpacking would use stays inside the package folder.
#include <QList>
#include <QString>

#include <cstdint>
#include <cstdlib>

#include "base/failure.h"
#include "core/remote/package_archive.h"
#include "core/remote/remote_pkg.h"

namespace {

void check(const QList<PackageArchiveEntry> &entries, const PackageArchiveLimits &limits)
{
    if (entries.size() > limits.maxEntries)
        std::abort();
    qint64 total = 0;
    for (const PackageArchiveEntry &entry : entries) {
        if (entry.kind != PackageArchiveEntry::Kind::file && !entry.data.isEmpty())
            std::abort();
        if (entry.data.size() > limits.maxEntryBytes)
            std::abort();
        total += entry.data.size();
        const std::optional<QString> relative = RemotePkg::_relativePackagePath(entry.name);
        if (!relative)
            continue;
        if (relative->isEmpty() || relative->startsWith(u'/') || relative->contains(u'\\')
            || relative->contains(QChar(0)))
            std::abort();
        for (const QString &part : relative->split(u'/'))
            if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
                std::abort();
    }
    if (total > limits.maxTotalBytes)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    PackageArchiveLimits limits;
    limits.maxEntryBytes = 1 << 16;
    limits.maxTotalBytes = 1 << 18;
    limits.maxEntries = 64;
    for (const bool verifyCrc : {false, true}) {
        try {
            check(readPackageArchive(bytes, verifyCrc, limits), limits);
        } catch (const FormatError &) {
        }
    }
    return 0;
}
