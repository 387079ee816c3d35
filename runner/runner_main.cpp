// The Console program. Started with an argument beginning "--name=" it is a renderer (player
// mode); otherwise it is the Console itself. Installed a second time as renderer/Renderer, where
// it only runs when the Console of its own installation started it.
#include <QApplication>
#include <QStringList>

#include <cstdio>
#include <string>
#include <vector>

#include "player/player_window.h"
#include "player/renderer_client.h"
#include "runner_paths.h"

namespace {

std::vector<std::string> CommandLineArguments(int argc, char **argv)
{
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool IsPlayerMode(const std::vector<std::string> &arguments)
{
    for (const std::string &argument : arguments) {
        if (argument.rfind("--name=", 0) == 0)
            return true;
    }
    return false;
}

int RunPlayer(int argc, char **argv, const std::vector<std::string> &arguments)
{
    QApplication app(argc, argv);
    // The window is a tool window; the program ends when the Console says so or goes away.
    QApplication::setQuitOnLastWindowClosed(false);
    QStringList list;
    for (const std::string &argument : arguments)
        list.append(QString::fromUtf8(argument.data(), qsizetype(argument.size())));
    RendererClient client;
    PlayerWindow window(PlayerOptions::fromArguments(list), &client);
    window.start();
    return QApplication::exec();
}

int RunConsole(const std::vector<std::string> &)
{
    std::fprintf(stderr, "Console: the settings window and device services are not available in this build\n");
    return 3;
}

} // namespace

int RunnerMain(int argc, char **argv)
{
    if (!RendererCopyMayRun(ModulePath()))
        return 0;
    const std::vector<std::string> arguments = CommandLineArguments(argc, argv);
    if (IsPlayerMode(arguments))
        return RunPlayer(argc, argv, arguments);
    return RunConsole(arguments);
}

int main(int argc, char **argv)
{
    return RunnerMain(argc, argv);
}
