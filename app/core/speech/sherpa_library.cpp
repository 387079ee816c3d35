/*
 * Loads the speech library at the first bind() and resolves the engine's functions by name. bind()
 * calls open(), which walks candidates() in order and keeps the first one that loads. Each failure
 * is thrown, so a caller that gets the reference has every function pointer set.
 */
#include "core/speech/sherpa_library.h"

#include <QFileInfo>
#include <QStringList>

#include <dlfcn.h>

#include <optional>

#include "base/failure.h"
#include "base/run_log.h"

namespace {

template <typename Fn>
void bindSymbol(void *handle, const char *name, Fn &target)
{
    // Only the name is looked up, so Fn must match the library's C signature; a mismatch compiles
    // and goes wrong at the call.
    void *symbol = dlsym(handle, name);
    if (!symbol)
        throw Failure(QStringLiteral("sherpa library lacks ") + QString::fromLatin1(name));
    target = reinterpret_cast<Fn>(symbol);
}

SherpaLibrary open()
{
    QStringList tried;
    void *handle = nullptr;
    for (const QString &candidate : SherpaLibrary::candidates()) {
        // RTLD_LOCAL: its onnxruntime stays out of the way of anything else the process loads.
        handle = dlopen(candidate.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
        if (handle) {
            RunLog::writeDev(QStringLiteral("[TTS] sherpa library ") + candidate);
            break;
        }
        // dlerror() describes the latest failure only, so it is read before the next dlopen.
        tried << QString::fromLocal8Bit(dlerror());
    }
    if (!handle)
        throw Failure(QStringLiteral("sherpa library not found: ") + tried.join(QStringLiteral("; ")));
    // The handle is left open because the bound pointers are valid only while the library stays
    // loaded.
    SherpaLibrary library;
    bindSymbol(handle, "SherpaOnnxCreateOfflineTts", library.create);
    bindSymbol(handle, "SherpaOnnxDestroyOfflineTts", library.destroy);
    bindSymbol(handle, "SherpaOnnxOfflineTtsGenerate", library.generate);
    bindSymbol(handle, "SherpaOnnxDestroyOfflineTtsGeneratedAudio", library.destroyAudio);
    bindSymbol(handle, "SherpaOnnxWriteWave", library.writeWave);
    return library;
}

} // namespace

const char *SherpaLibrary::fileName()
{
    return "libsherpa-onnx-c-api.so";
}

QStringList SherpaLibrary::candidates()
{
    QStringList found;
    const QString explicitPath = qEnvironmentVariable("GP_SHERPA_LIBRARY");
    if (!explicitPath.isEmpty())
        found << explicitPath;
#ifdef GP_SHERPA_DIR
    const QString installed = QStringLiteral(GP_SHERPA_DIR "/") + QLatin1String(fileName());
    if (QFileInfo::exists(installed))
        found << installed;
#endif
    // Without a slash in the name dlopen searches the system's library paths, so no existence
    // check applies.
    found << QLatin1String(fileName());
    return found;
}

const SherpaLibrary &SherpaLibrary::bind()
{
    // A failed open is tried again at the next use (the library may be installed meanwhile).
    static std::optional<SherpaLibrary> bound;
    if (!bound)
        bound = open();
    return *bound;
}
