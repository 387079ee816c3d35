#pragma once
// Builds ZIP archives for the package tests with libarchive's writer: any entry name as stored,
// symbolic links, and stored (uncompressed) data so a test can damage an entry's bytes.
#include <QByteArray>
#include <QList>
#include <QString>

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace gp::test {

struct ZipItem {
    QString name;
    QByteArray data;
    QString linkTarget; // a symbolic link when set
    bool folder = false;
};

inline QByteArray makeZip(const QList<ZipItem> &items)
{
    archive *a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_format_option(a, "zip", "compression", "store");
    QByteArray out(4 << 20, '\0');
    size_t used = 0;
    if (archive_write_open_memory(a, out.data(), size_t(out.size()), &used) != ARCHIVE_OK)
        throw std::runtime_error("zip writer");
    for (const ZipItem &item : items) {
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname_utf8(e, item.name.toUtf8().constData());
        if (!item.linkTarget.isEmpty()) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, item.linkTarget.toUtf8().constData());
            archive_entry_set_perm(e, 0777);
        } else if (item.folder) {
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_entry_set_size(e, item.data.size());
        }
        archive_write_header(a, e);
        if (!item.folder && item.linkTarget.isEmpty())
            archive_write_data(a, item.data.constData(), size_t(item.data.size()));
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    out.truncate(qsizetype(used));
    return out;
}

// A package with its manifest and index page, plus any further items.
inline QByteArray makePackage(const QString &version, const QList<ZipItem> &more = {})
{
    QList<ZipItem> items{{QStringLiteral("manifest.json"), QStringLiteral(R"({"version":"%1"})").arg(version).toUtf8()},
                         {QStringLiteral("index.html"), "<html>index " + version.toUtf8() + "</html>"}};
    return makeZip(items + more);
}

} // namespace gp::test
