// Glimmerpane: checks that the Console can run, shows the splash where the Console's window will
// appear, brings a running Console forward or starts a new one, and ends within 60 s.
#include "console_link.h"
#include "launcher_preferences.h"
#include "runtime_check.h"
#include "splash_window.h"

#include <QApplication>
#include <QCursor>
#include <QMessageBox>
#include <QScreen>

#include <cstdio>

namespace {

// Saved bounds are used as they stand; otherwise a default size for the work mode is centred on
// the screen under the cursor.
QRect splashGeometry(const LauncherPreferences &prefs)
{
    if (const auto bounds = prefs.consoleBounds())
        return *bounds;
    const QSize size = prefs.remoteMode() ? QSize(480, 850) : QSize(640, 520);
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // With no screen at all the area equals the size, so both offsets become 0.
    const QRect area = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), size);
    // On a 1920 by 1040 area at 0,0 a 640 by 520 splash lands at left 640, top 260.
    return QRect(area.left() + (area.width() - size.width()) / 2, area.top() + (area.height() - size.height()) / 2,
                 size.width(), size.height());
}

} // namespace

int main(int argc, char **argv)
{
    // Has to exist before applicationDirPath(), the screen queries and any widget.
    QApplication app(argc, argv);
    const LauncherPreferences prefs = LauncherPreferences::load();
    const QString root = QCoreApplication::applicationDirPath();

    // Checked before anything can start the Console, so a missing library becomes a readable
    // message and exit code 1.
    const QStringList gaps = RuntimeCheck::missing(root);
    if (!gaps.isEmpty()) {
        const QString text = RuntimeCheck::message(prefs.preferChinese(), gaps);
        std::fprintf(stderr, "[LAUNCHER] %s\n", qPrintable(text));
        QMessageBox box(QMessageBox::Critical, prefs.caption(), text);
        box.exec();
        return 1;
    }

    ConsoleLink link(root);
    // Not fatal: the splash still runs, but a Console cannot report readiness over the socket.
    if (!link.listen())
        std::fprintf(stderr, "[LAUNCHER] cannot listen on %s\n", qPrintable(ConsoleLink::launcherSocketPath()));
    // Declared after link, so it is destroyed before the link it was given.
    SplashWindow splash(link, splashGeometry(prefs), prefs.title(), prefs.loadingText());
    splash.start();
    app.exec();
    return 0;
}
