/*
 * A frameless top-level window that obeys two requests arriving over the window channel: hide
 * behind a tray icon, or switch full screen on or off. The tray icon is created on hiding and
 * deleted on restoring, so a non-null _tray means the window is in the tray. The channel handler
 * captures the window and therefore has to be removed before the window is gone.
 */
#include "console/console_window.h"

#include "display/line_icon.h"
#include "platform/window_channel.h"
#include "platform/window_control.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

ConsoleWindow::ConsoleWindow(QWidget *parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    setWindowTitle(QString::fromLatin1(title));
    setWindowIcon(lineIcon(LineIcon::AppMark, 64, Qt::white));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("ConsoleWindow { background: rgb(14,14,14); }"));
    move(200, 150);
    resize(640, 520);
    WindowChannel::setHandler([this](const QString &method, const QVariant &argument) -> WindowChannelReply {
        if (method == QLatin1String("hideToTray")) {
            if (!hideToTray())
                return WindowChannelReply::error(QStringLiteral("tray_failed"),
                                                 QStringLiteral("failed to create tray icon"));
            return WindowChannelReply::success();
        }
        if (method == QLatin1String("setFullScreen")) {
            // Checked strictly, since QVariant would otherwise convert: a number 1 is refused, not
            // read as true.
            if (argument.typeId() != QMetaType::Bool)
                return WindowChannelReply::error(QStringLiteral("bad_args"), QStringLiteral("expected bool argument"));
            setFullScreen(argument.toBool());
            return WindowChannelReply::success();
        }
        return {};
    });
}

ConsoleWindow::~ConsoleWindow()
{
    WindowChannel::setHandler({});
    delete _tray;
}

bool ConsoleWindow::hideToTray()
{
    if (!_tray) {
        // Refusing before hide() matters: without a tray the user would have no icon to bring the
        // window back with.
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            return false;
        _tray = new QSystemTrayIcon(windowIcon(), this);
        _tray->setToolTip(QStringLiteral("Glimmerpane"));
        connect(_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                restoreFromTray();
        });
        _tray->show();
    }
    hide();
    return true;
}

void ConsoleWindow::restoreFromTray()
{
    delete _tray;
    _tray = nullptr;
    // A window minimised before it went to the tray comes back restored.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    bringForward(this);
}

void ConsoleWindow::setFullScreen(bool on)
{
    QScreen *monitor = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!monitor)
        return;
    const QRect area = monitor->geometry();
    if (on) {
        setWindowFlag(Qt::FramelessWindowHint, true);
        setGeometry(area);
    } else {
        setWindowFlag(Qt::FramelessWindowHint, false);
        // Size limits are lifted first, as they would clamp the geometry set next.
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        // Centred on the window's own monitor: at 1920 by 1080 the offsets are 448 and 220.
        setGeometry(area.x() + (area.width() - 1024) / 2, area.y() + (area.height() - 640) / 2, 1024, 640);
    }
    // Changing a window flag hides a visible window in Qt, so it must be shown again.
    show();
    raise();
    activateWindow();
}
