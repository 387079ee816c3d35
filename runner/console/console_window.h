#pragma once
// The Console's top-level window: frameless (the Console draws its own title bar), created hidden,
// serving the window channel ("hideToTray", "setFullScreen") and owning the tray icon.
#include <QWidget>

class QSystemTrayIcon;

class ConsoleWindow : public QWidget {
    Q_OBJECT
public:
    explicit ConsoleWindow(QWidget *parent = nullptr);
    ~ConsoleWindow() override;

    static constexpr const char *title = "Glimmerpane";

    bool trayIconAdded() const { return _tray != nullptr; }
    // The tray icon was clicked: the icon goes, the window comes back in front.
    void restoreFromTray();

private:
    bool hideToTray();
    void setFullScreen(bool on);

    QSystemTrayIcon *_tray = nullptr;
};
