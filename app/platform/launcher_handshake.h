#pragma once
// The launcher's side of the start: the launcher listens on a local socket in the runtime folder
// for as long as it lives. The Console says "ConsoleWindowReady"; the launcher answers "SplashDone"
// once its reveal has played.
#include <QString>

class LauncherHandshake {
public:
    LauncherHandshake() = delete;

    static QString socketPath();
    // Signals readiness and waits at most waitMs for the splash to end. Boot marks "splash wait"
    // and "splash done" frame the wait; without a launcher nothing happens. Blocks the caller.
    static void run(int waitMs = 2000);
};
