#pragma once
// Where the Console keeps its files on this machine. Every value is computed from the environment
// at each call (HOME, XDG_*, TMPDIR), so a test that points those at a temporary home sees the
// Console use it at once.
#include <QString>

class AppPaths {
public:
    // $XDG_CONFIG_HOME, else ~/.config (the roaming preferences live here).
    static QString configHome();
    // $XDG_DATA_HOME, else ~/.local/share (the per-user application support data).
    static QString dataHome();
    // $XDG_CACHE_HOME, else ~/.cache.
    static QString cacheHome();
    // $XDG_RUNTIME_DIR, else a private folder of this user in the temp folder.
    static QString runtimeDir();
    // The system temporary folder ($TMPDIR, else /tmp).
    static QString tempDir();

    // Folder of the preference file: <config>/Morvane/Glimmerpane.
    static QString preferencesDir();
    // Per-user application support folder: <data>/Morvane/Glimmerpane.
    static QString appSupportDir();

    // The running program and its folder ("beside the program").
    static QString programPath();
    static QString programDir();
    // Tests stand the program somewhere else; an empty path restores the real one.
    static void setProgramPathOverride(const QString &path);

    // Creates a folder with its parents; the last one is made (or kept) owner-only (0700).
    static bool makePrivateDir(const QString &path);

private:
    static QString homeDir();
    static QString xdg(const char *name, const char *fallbackBelowHome);
};
