// The Console program. Started with an argument beginning "--name=" it is a renderer (player
// mode); otherwise it is the Console itself. Installed a second time as renderer/Renderer, where
// it only runs when the Console of its own installation started it.
#include <QApplication>
#include <QQuickWindow>
#include <QStringList>
#include <QTimer>

#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "console/console_window.h"
#include "base/run_log.h"
#include "display/theme.h"
#include "main_console.h"
#include "platform/single_instance.h"
#include "player/player_graphics.h"
#include "player/player_window.h"
#include "player/renderer_client.h"
#include "runner_paths.h"

namespace {

std::vector<std::string> commandLineArguments(int argc, char **argv)
{
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool isPlayerMode(const std::vector<std::string> &arguments)
{
    for (const std::string &argument : arguments) {
        if (argument.rfind("--name=", 0) == 0)
            return true;
    }
    return false;
}

QStringList toQStringList(const std::vector<std::string> &arguments)
{
    QStringList list;
    for (const std::string &argument : arguments)
        list.append(QString::fromUtf8(argument.data(), qsizetype(argument.size())));
    return list;
}

int runPlayer(int argc, char **argv, const std::vector<std::string> &arguments)
{
    choosePlayerGraphics();
    QApplication app(argc, argv);
    // The window is a tool window; the program ends when the Console says so or goes away.
    QApplication::setQuitOnLastWindowClosed(false);
    RendererClient client;
    PlayerWindow window(PlayerOptions::fromArguments(toQStringList(arguments)), &client);
    window.start();
    return QApplication::exec();
}

int runConsole(int argc, char **argv, const std::vector<std::string> &arguments)
{
    // Orders carry texts of up to 1 MiB, copied a few times on their way. With glibc's sliding mmap
    // threshold such blocks soon come from the heap, and a burst of large orders left hundreds of MB
    // resident after it was done. Blocks from 256 KiB up are mapped, and given back when freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // The Console draws widgets only: without a GL integration the web engine's start-up share context,
    // and the GL driver with it (about 50 MB), is never loaded. Renderers draw with GL, so the setting is
    // dropped again before any of them starts.
    const bool chooseGl = !qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION");
    if (chooseGl)
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    QApplication app(argc, argv);
    if (chooseGl) {
        qunsetenv("QT_XCB_GL_INTEGRATION");
        // The remote shell's web views live in this window: without GL they draw in software.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    const QStringList list = toQStringList(arguments);
    // One Console per user: a second start hands its arguments to the first and ends.
    SingleInstance::Claim claim = SingleInstance::acquire();
    if (claim.heldElsewhere) {
        SingleInstance::handOver(list);
        return 0;
    }
    if (!claim.instance) {
        // A Console that answers still takes over; otherwise this one runs without the lock.
        if (SingleInstance::handOver(list, 1000))
            return 0;
        RunLog::init();
        RunLog::writeDev(QStringLiteral("[CONSOLE] single instance lock unavailable, starting without it: ")
                         + claim.unavailable);
    }
    buildAppTheme(app);
    QApplication::setQuitOnLastWindowClosed(false);
    auto *window = new ConsoleWindow;
    QObject::connect(window, &QObject::destroyed, &app, &QApplication::quit);
    if (claim.instance)
        QObject::connect(claim.instance.get(), &SingleInstance::secondStart, &app, &console::onSecondStart);
    QTimer::singleShot(0, &app, [list, window] { console::main(list, window); });
    return QApplication::exec();
}

} // namespace

int RunnerMain(int argc, char **argv)
{
    if (!rendererCopyMayRun(ModulePath()))
        return 0;
    const std::vector<std::string> arguments = commandLineArguments(argc, argv);
    if (isPlayerMode(arguments))
        return runPlayer(argc, argv, arguments);
    return runConsole(argc, argv, arguments);
}

int main(int argc, char **argv)
{
    return RunnerMain(argc, argv);
}
