/*
 * Writes a zip archive for tests entry by entry and offers two small helpers that hash or read a
 * file. The writer opens its file on construction, takes entries in the order they are added, and
 * completes the archive in close(), so the file must not be read or served before that. Errors are
 * not reported where they happen: they gather in one flag, which later writes check first and
 * close() returns.
 */
#pragma once
// Update packages built in the test: a zip archive written with libarchive, from a folder on disk
// and from entries a test lists (files, symlinks, hostile paths).
#include <QByteArray>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace gp::test {

// With the link target set, the content is not written.
struct ArchiveEntry {
    std::string path;
    std::string content;
    // Set: a symbolic link to this target instead of a file.
    std::string linkTarget;
};

// Owns the libarchive handle and frees it once. Copying a writer would leave two owners of one
// handle.
class ArchiveWriter {
public:
    explicit ArchiveWriter(const QString &file)
    {
        _archive = archive_write_new();
        archive_write_set_format_zip(_archive);
        // From here on the flag can only turn false, so one failed step makes the final close()
        // return false.
        _ok = archive_write_open_filename(_archive, QFile::encodeName(file).constData()) == ARCHIVE_OK;
    }
    ~ArchiveWriter() { close(); }

    void add(const ArchiveEntry &item)
    {
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        if (!item.linkTarget.empty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.linkTarget.c_str());
            archive_entry_set_perm(entry, 0777);
            // A link has no data of its own; its target travels in the header.
            archive_entry_set_size(entry, 0);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            // No modes, as from another system's packer.
            archive_entry_set_perm(entry, 0644);
            // The size goes into the header and so must be set before the header is written.
            archive_entry_set_size(entry, la_int64_t(item.content.size()));
        }
        _ok = _ok && archive_write_header(_archive, entry) == ARCHIVE_OK;
        if (item.linkTarget.empty() && !item.content.empty())
            _ok = _ok
                  && archive_write_data(_archive, item.content.data(), item.content.size())
                         == la_ssize_t(item.content.size());
        archive_entry_free(entry);
    }

    // Every file below folder, under its relative path, read in pieces.
    void addTree(const QString &folder, const QStringList &skipFolders = {})
    {
        // Hidden files are included. A link to a file is stored as a regular file with its
        // target's content, and linked folders are not entered.
        QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // Expects folder without a slash at its end: for "/b/stage" the name starts at
            // position 9, so "/b/stage/console/x" becomes "console/x".
            const QString relative = path.mid(folder.size() + 1);
            bool skip = false;
            // The added slash limits the match to whole folder names: "console/logs" skips
            // "console/logs/a.log" but not "console/logs2/a.log".
            for (const QString &prefix : skipFolders)
                skip = skip || relative.startsWith(prefix + u'/');
            if (skip)
                continue;
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                _ok = false;
                return;
            }
            archive_entry *entry = archive_entry_new();
            archive_entry_set_pathname(entry, relative.toUtf8().constData());
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_size(entry, file.size());
            _ok = _ok && archive_write_header(_archive, entry) == ARCHIVE_OK;
            while (_ok && !file.atEnd()) {
                // One mebibyte at a time, so a large program is not held in memory as a whole.
                const QByteArray chunk = file.read(1 << 20);
                _ok = archive_write_data(_archive, chunk.constData(), size_t(chunk.size())) == chunk.size();
            }
            archive_entry_free(entry);
        }
    }

    bool close()
    {
        if (_archive) {
            // The close stands before the flag in the condition, so it runs even after an earlier
            // failure. A second call, such as the destructor's, skips this block and returns the
            // same result.
            _ok = archive_write_close(_archive) == ARCHIVE_OK && _ok;
            archive_write_free(_archive);
            _archive = nullptr;
        }
        return _ok;
    }

private:
    struct archive *_archive = nullptr;
    bool _ok = false;
};

// Lowercase hex, or an empty string when the file cannot be read.
inline QString sha256File(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

// An empty result can mean an empty file or one that did not open.
inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace gp::test
