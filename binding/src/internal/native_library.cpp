/*
 * Finds, opens and searches the native device library. shared() runs open() once, which picks a
 * path through chooseLibraryPath and passes it to dlopen; symbol() then looks up exports in that
 * handle. Loader failures become Failure exceptions carrying dlerror's text.
 */
#include "binding/src/internal/native_library.h"

#include "base/failure.h"

#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>

namespace mvbind {

QString chooseLibraryPath(const QByteArray &environmentPath, const QString &programDir,
                          const std::function<bool(const QString &)> &exists)
{
    if (!environmentPath.isEmpty())
        return QString::fromLocal8Bit(environmentPath);
    if (!programDir.isEmpty()) {
        const QString name = QString::fromLatin1(kLibraryFileName);
        // The order decides which copy wins. For /opt/app/bin the file in that folder is tried
        // first, then the one in /opt/app/lib.
        const QString candidates[] = {
            QDir(programDir).filePath(name),
            QDir::cleanPath(programDir + QStringLiteral("/../lib/") + name),
        };
        for (const QString &candidate : candidates) {
            if (exists(candidate))
                return QFileInfo(candidate).absoluteFilePath();
        }
    }
    return QString::fromLatin1(kLibraryFileName);
}

QString programDirectory()
{
    // The canonical path follows the link to the real executable; it is empty when that cannot be
    // resolved, and chooseLibraryPath then skips both candidates.
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
}

NativeLibrary NativeLibrary::open()
{
    const QString path = chooseLibraryPath(qgetenv("MORVANE_NATIVE_LIBRARY"), programDirectory(),
                                           [](const QString &file) { return QFileInfo(file).isFile(); });
    // Clears an older loader error, so that the text read below belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes unresolved functions fail here rather than at a later call, and RTLD_LOCAL
    // keeps the library's symbols from resolving references in libraries loaded afterwards.
    void *handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *error = dlerror();
        throw Failure(error ? QString::fromLocal8Bit(error) : QStringLiteral("cannot open ") + path);
    }
    return NativeLibrary(handle, path);
}

NativeLibrary &NativeLibrary::shared()
{
    // A throwing initialiser leaves the static unset, so a later call opens again.
    static NativeLibrary library = open();
    return library;
}

void *NativeLibrary::symbol(const char *name) const
{
    dlerror();
    void *address = ::dlsym(_handle, name);
    if (!address) {
        const char *error = dlerror();
        throw Failure(error ? QString::fromLocal8Bit(error)
                            : QStringLiteral("undefined symbol: ") + QString::fromLatin1(name));
    }
    return address;
}

} // namespace mvbind
