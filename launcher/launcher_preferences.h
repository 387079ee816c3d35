#pragma once
// What the launcher reads from the Console's preferences file: the language, the work mode and the
// Console window's last bounds. The launcher never writes the file.
#include <QByteArray>
#include <QRect>
#include <QString>

#include <optional>

class LauncherPreferences {
public:
    // Reads <config>/Morvane/Glimmerpane/ui_preferences.json; a missing or unreadable file gives
    // the defaults.
    static LauncherPreferences load();
    static LauncherPreferences fromBytes(const QByteArray &bytes);

    // "zh" and "en" decide; anything else follows the system language.
    bool preferChinese() const;
    bool remoteMode() const { return _mode == QStringLiteral("remote"); }
    // The saved window rectangle when it is plausible.
    std::optional<QRect> consoleBounds() const { return _bounds; }

    QString caption() const;
    QString title() const;
    QString loadingText() const;

private:
    QString _locale;
    QString _mode;
    std::optional<QRect> _bounds;
};
