#pragma once
// Whole-file writes of private files: a fresh ".tmp" beside the target (0600), written, flushed to
// disk and renamed over the target, so a crash leaves the old file or the new one, never half.
#include <QByteArray>
#include <QString>

namespace mvbind {

// Creates the folder and every missing parent; folders made here are owner-only (0700).
bool makePrivateFolders(const QString &folder);

// Replaces the file's content in one durable step; false (target untouched) on any failure.
bool writePrivateFile(const QString &file, const QByteArray &content);

} // namespace mvbind
