/*
 * Keeps the device token in a file and falls back to an entry in the preference store, which is
 * removed once the file is written.
 */
#include "remote/remote_device_token.h"

#include "base/app_paths.h"
#include "base/failure.h"
#include "platform/atomic_file.h"
#include "platform/preference_store.h"

#include <QDir>
#include <QFile>

namespace {

const QString kLegacyKey = QStringLiteral("remote.deviceToken");

} // namespace

QString RemoteDeviceToken::filePath()
{
    return AppPaths::appSupportDir() + QStringLiteral("/remote_device_token");
}

QString RemoteDeviceToken::read()
{
    QFile file(filePath());
    // A file that opens decides alone, even when empty; the preference entry is read only if it
    // cannot be opened.
    if (file.open(QIODevice::ReadOnly))
        return QString::fromUtf8(file.readAll()).trimmed();
    return PreferenceStore::instance().getString(kLegacyKey).value_or(QString());
}

QCoro::Task<> RemoteDeviceToken::store(QString token)
{
    QDir().mkpath(AppPaths::appSupportDir());
    const QString path = filePath();
    const QByteArray bytes = token.toUtf8();
    const QString error = co_await writeFileAtomicallyOffLoop(path, bytes, 0600);
    if (!error.isEmpty())
        throw Failure(QStringLiteral("cannot store the device token: ") + error);
    // Removed only after the file is written, so a failed write leaves the old entry readable.
    if (PreferenceStore::instance().contains(kLegacyKey))
        co_await PreferenceStore::instance().remove(kLegacyKey);
}

QCoro::Task<> RemoteDeviceToken::remove()
{
    // Both places must be cleared, or read() would find the token again in the preference store.
    QFile::remove(filePath());
    if (PreferenceStore::instance().contains(kLegacyKey))
        co_await PreferenceStore::instance().remove(kLegacyKey);
}
