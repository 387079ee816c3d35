// Feeds one input, as the text of the Console's files, to their loaders: the binding's "storage.json",
// then the preference file read by the preference store and the settings loader. A damaged file is set
// aside and the Console starts from defaults; nothing crashes or hangs.
#include "fuzz_app.h"
#include "binding/src/storage.h"
#include "core/settings/app_config.h"
#include "platform/preference_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <cstdlib>

namespace {

QString home()
{
    const QString dir = fuzzFolder();
    qputenv("XDG_DATA_HOME", dir.toUtf8());
    return dir;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const QString root = home();
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    QDir(root + QStringLiteral("/Morvane")).removeRecursively();
    writeFile(root + QStringLiteral("/Morvane/fuzz/storage.json"), bytes);
    {
        MvStorage storage;
        storage.setName(QStringLiteral("fuzz"));
        QCoro::waitFor(storage.init());
        (void)storage.readSys(QStringLiteral("device"));
        if (!QCoro::waitFor(storage.writeSys(QStringLiteral("key"), QStringLiteral("k"))))
            std::abort();
        if (storage.readSys(QStringLiteral("key")) != QStringLiteral("k"))
            std::abort();
    }

    const QString preferences = root + QStringLiteral("/prefs/ui_preferences.json");
    QDir(root + QStringLiteral("/prefs")).removeRecursively();
    writeFile(preferences, bytes);
    {
        PreferenceStore store(preferences);
        for (const QString &key : store.keys()) {
            (void)store.getString(key);
            (void)store.getInt(key);
            (void)store.getDouble(key);
            (void)store.getBool(key);
        }
        AppConfig config(&store);
        QCoro::waitFor(config.load());
        (void)config.layout.encode();
    }
    return 0;
}
