#pragma once
// Replaces a file whole: the bytes go to "<path>.tmp", are flushed to disk, and the .tmp file is
// renamed over the target, so a crash leaves either the old or the new file, never half of one.
#include <QByteArray>
#include <QString>

// Returns an empty text on success, else what went wrong. The file gets the given permission bits
// whatever the umask says.
QString writeFileAtomically(const QString &path, const QByteArray &bytes, unsigned mode = 0600);
