#pragma once
// The process's one handle on libmorvane_device.so. It is opened on first use and never closed;
// each export is looked up by name when the binding first needs it.
#include <QByteArray>
#include <QString>

#include <functional>

namespace mvbind {

// The file name the library goes by on this platform.
inline constexpr const char *kLibraryFileName = "libmorvane_device.so";

// What to hand to dlopen: the environment's path when it is set and not empty (exactly as given),
// else the library beside the program (install tree) or in the build tree's lib/ folder next to
// the program's bin/ folder, else the bare file name for the system's search order.
QString chooseLibraryPath(const QByteArray &environmentPath, const QString &programDir,
                          const std::function<bool(const QString &)> &exists);

// The folder of the running program, from /proc/self/exe (never the working directory).
QString programDirectory();

class NativeLibrary {
public:
    // Opens the library on the first call; a failure to open throws Failure with the loader's
    // message, and the next call tries again.
    static NativeLibrary &shared();

    // The export's address; throws Failure with the loader's message when it is missing.
    void *symbol(const char *name) const;

    template <typename Fn>
    Fn function(const char *name) const
    {
        return reinterpret_cast<Fn>(symbol(name));
    }

    const QString &path() const { return _path; }

private:
    NativeLibrary(void *handle, QString path) : _handle(handle), _path(std::move(path)) {}
    static NativeLibrary open();

    void *_handle;
    QString _path;
};

// Binds one export on its first use and keeps it for the life of the process. A lookup that
// fails is tried again the next time.
#define MV_BIND(name, ...)                                                                                             \
    ([]() -> __VA_ARGS__ {                                                                                             \
        static const auto bound = ::mvbind::NativeLibrary::shared().function<__VA_ARGS__>(name);                       \
        return bound;                                                                                                  \
    }())

} // namespace mvbind
