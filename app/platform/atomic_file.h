#pragma once
// Replaces a file whole: the bytes go to "<path>.tmp", are flushed to disk, and the .tmp file is
// renamed over the target, so a crash leaves either the old or the new file, never half of one.
#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

// Whether a write waits for its bytes to reach the disk. A file that is built again whenever it is
// needed (a generated page) skips the syncs: after a crash it may be old or empty, never mixed.
enum class DiskSync { wait, skip };

// Returns an empty text on success, else what went wrong. The file gets the given permission bits
// whatever the umask says.
QString writeFileAtomically(const QString &path, const QByteArray &bytes, unsigned mode = 0600,
                            DiskSync sync = DiskSync::wait);

// True when the file exists and holds exactly these bytes: files rewritten at every start are
// left alone when they are already right, which saves the disk syncs of a rewrite.
bool fileHolds(const QString &path, const QByteArray &bytes);

// The same, done on a file-writing thread so the event loop never waits for the disk. Writes run one
// at a time in the order asked, so two writes of one path cannot mix their ".tmp" files.
QCoro::Task<QString> writeFileAtomicallyOffLoop(QString path, QByteArray bytes, unsigned mode = 0600,
                                                DiskSync sync = DiskSync::wait);
