// An application update's package, unpacked as the updater does: any bytes, in any format the
// archive library reads, either fail with a reason or land wholly inside the target folder. Nothing
// is written beside it, and no link in it points outside.
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cstdint>
#include <cstdlib>

#include "fuzz_app.h"
#include "core/updates/ota_updater.h"

namespace {

QString sandbox()
{
    return fuzzFolder();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const QString root = sandbox();
    // The package and the target sit in one folder; the archive must not reach the folder's other entries.
    const QString work = root + QStringLiteral("/work");
    QDir(work).removeRecursively();
    const QString target = work + QStringLiteral("/staged");
    if (!QDir().mkpath(target))
        std::abort();
    const QString package = work + QStringLiteral("/pkg.zip");
    {
        QFile file(package);
        if (!file.open(QIODevice::WriteOnly)
            || file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            std::abort();
    }

    const QString failure = OtaUpdater::unpack(package, target);
    (void)OtaUpdater::checkLayout(target);

    const QStringList beside =
        QDir(work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (beside != QStringList({QStringLiteral("pkg.zip"), QStringLiteral("staged")}))
        std::abort();
    if (!QFileInfo(root).isDir()
        || QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
               != QStringList(QStringLiteral("work")))
        std::abort();
    const QString inside = QFileInfo(target).canonicalFilePath() + u'/';
    QDirIterator it(target, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        if (!entry.isSymLink())
            continue;
        // A link whose goal does not exist (yet) is judged by its text.
        const QString goal =
            entry.canonicalFilePath().isEmpty() ? QDir::cleanPath(entry.symLinkTarget()) : entry.canonicalFilePath();
        if (!goal.startsWith(inside) && goal + u'/' != inside)
            std::abort();
    }
    (void)failure;
    return 0;
}
