/*
 * Unpacks a ZIP held in memory into a list of named entries, using libarchive's streaming reader.
 * Each header is classified first, and only regular files have their data read, block by block
 * against the limits. The result is all or nothing: the first failure throws and no partial list
 * is returned.
 */
#include "core/remote/package_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/failure.h"

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// libarchive may have no message and give null. The text is copied, so it outlives the archive.
QString errorOf(archive *a)
{
    const char *text = archive_error_string(a);
    return text ? QString::fromUtf8(text) : QStringLiteral("unreadable archive");
}

} // namespace

QList<PackageArchiveEntry> readPackageArchive(const QByteArray &zip, bool verifyCrc, const PackageArchiveLimits &limits)
{
    ArchivePtr a(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(a.get());
    if (!verifyCrc)
        archive_read_set_format_option(a.get(), "zip", "ignorecrc32", "1");
    // The reader works on the caller's bytes without copying them, so zip must stay unchanged
    // until this function returns.
    if (archive_read_open_memory(a.get(), zip.constData(), size_t(zip.size())) != ARCHIVE_OK)
        throw FormatError(QStringLiteral("Remote package archive unreadable: ") + errorOf(a.get()));

    QList<PackageArchiveEntry> entries;
    qint64 total = 0;
    archive_entry *header = nullptr;
    for (;;) {
        const int status = archive_read_next_header(a.get(), &header);
        if (status == ARCHIVE_EOF)
            break;
        // Worse results have lower codes: ARCHIVE_WARN still delivers a usable header and is
        // accepted, anything below it is a failure.
        if (status < ARCHIVE_WARN)
            throw FormatError(QStringLiteral("Remote package archive unreadable: ") + errorOf(a.get()));
        // Checked before adding: with maxEntries 4000, the 4001st entry throws.
        if (entries.size() >= limits.maxEntries)
            throw FormatError(QStringLiteral("Remote package has more than %1 entries").arg(limits.maxEntries));
        PackageArchiveEntry entry;
        const char *utf8 = archive_entry_pathname_utf8(header);
        const char *raw = archive_entry_pathname(header);
        entry.name = utf8 ? QString::fromUtf8(utf8) : QString::fromLocal8Bit(raw ? raw : "");
        const mode_t type = archive_entry_filetype(header);
        // Links are tested before the type, because a hard link can also report a regular file
        // type.
        if (archive_entry_hardlink(header) || archive_entry_symlink(header))
            entry.kind = PackageArchiveEntry::Kind::other;
        else if (type == AE_IFDIR)
            entry.kind = PackageArchiveEntry::Kind::folder;
        else if (type == AE_IFREG)
            entry.kind = PackageArchiveEntry::Kind::file;
        else
            entry.kind = PackageArchiveEntry::Kind::other;
        if (entry.kind == PackageArchiveEntry::Kind::file) {
            char block[65536];
            for (;;) {
                const la_ssize_t n = archive_read_data(a.get(), block, sizeof block);
                if (n == 0)
                    break;
                if (n < 0)
                    throw FormatError(
                        QStringLiteral("Remote package entry %1 unreadable: %2").arg(entry.name, errorOf(a.get())));
                total += n;
                // Counts the bytes actually unpacked, not a declared size, and checks before
                // appending, so entry.data stays within maxEntryBytes.
                if (entry.data.size() + n > limits.maxEntryBytes || total > limits.maxTotalBytes)
                    throw FormatError(QStringLiteral("Remote package entry %1 is too large").arg(entry.name));
                entry.data.append(block, qsizetype(n));
            }
        }
        entries.append(std::move(entry));
    }
    return entries;
}
