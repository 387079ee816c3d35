#include "platform/autostart.h"

#include "base/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/windows_layout.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

QString Autostart::entryPath()
{
    return AppPaths::configHome() + QStringLiteral("/autostart/glimmerpane.desktop");
}

bool Autostart::isEnabled()
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The desktop's own autostart settings switch an entry off without removing it.
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.startsWith('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const qsizetype eq = line.indexOf('=');
        if (!inMainGroup || eq < 0)
            continue;
        const QByteArray key = line.left(eq).trimmed(), value = line.mid(eq + 1).trimmed();
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return false;
    }
    return true;
}

bool Autostart::enable()
{
    const QString path = entryPath();
    const QString launch = WindowsLayout::launchPath();
    // A line break would end the Exec line and start a key of its own.
    for (const QChar c : launch) {
        if (c.unicode() < 0x20)
            return false;
    }
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    const QByteArray entry =
        desktopEntry(QStringLiteral("Glimmerpane"), quoteExecArgument(launch), "X-GNOME-Autostart-enabled=true\n");
    // Checked often (every start, every switch): an entry that is already right is left alone.
    return fileHolds(path, entry) || writeFileAtomically(path, entry, 0644).isEmpty();
}

bool Autostart::disable()
{
    const QString path = entryPath();
    return !QFileInfo::exists(path) || QFile::remove(path);
}

bool Autostart::set(bool enabled)
{
    return enabled ? enable() : disable();
}

bool Autostart::repairWindows()
{
    return isEnabled() ? enable() : true;
}

QString Autostart::quoteExecArgument(const QString &path)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    // The Exec value is itself a string value, whose own escape is the backslash.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return quoted;
}

QByteArray Autostart::desktopEntry(const QString &name, const QString &exec, const QByteArray &extraLines)
{
    QByteArray entry = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    entry += "Name=" + name.toUtf8() + "\n";
    entry += "Exec=" + exec.toUtf8() + "\n";
    entry += "Terminal=false\n";
    entry += extraLines;
    return entry;
}
