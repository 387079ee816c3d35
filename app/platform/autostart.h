#pragma once
// The per-user entry that starts the launcher at log-on: an XDG autostart file
// <config>/autostart/glimmerpane.desktop whose Exec is the quoted launch path.
#include <QByteArray>
#include <QString>

class Autostart {
public:
    Autostart() = delete;

    static QString entryPath();
    // An entry the desktop marked Hidden=true or X-GNOME-Autostart-enabled=false is off.
    static bool isEnabled();
    // Writes (or re-points) the entry at the current launch path.
    static bool enable();
    static bool disable();
    static bool set(bool enabled);
    // Re-points an existing entry; true without touching anything when there is none.
    static bool repairWindows();

    // A desktop-entry Exec argument for one program path: quoted, with the characters the
    // Exec rules reserve escaped, then escaped again as a desktop-entry string value.
    static QString quoteExecArgument(const QString &path);
    // A desktop entry that starts the program; extra lines (ending in '\n') are added as they are.
    static QByteArray desktopEntry(const QString &name, const QString &exec, const QByteArray &extraLines);
};
