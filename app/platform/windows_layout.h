#pragma once
// Where the installed programs lie, derived from the running program: the Console runs as
// <root>/console/Console, the renderer copy is <root>/renderer/Renderer, the launcher <root>/Glimmerpane.
#include <QString>
#include <QStringList>

class WindowsLayout {
public:
    WindowsLayout() = delete;

    static QString installRoot();
    static QString rendererPath();
    static QString launcherPath();
    static QString areaPath();
    // Files of the older layout, removed at every start.
    static QStringList legacyFilePaths();
    // True when the running program is the installed Console ("console", any letter case).
    static bool isConsole();
    // What autostart and a self restart start: the launcher when installed, else this program.
    static QString launchPath();

    // Deletes each legacy file that exists; the paths whose check or deletion failed.
    static QStringList cleanupLegacyFiles();
};
