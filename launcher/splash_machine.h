#pragma once
// The splash's timing: which step the start is in, the black card's size during the reveal and the
// fade's opacity. Time comes from an injected clock and the outside world from a host, so every path
// runs in a test without sleeping.
#include "base/clock.h"

#include <QRect>
#include <QSize>

class SplashHost {
public:
    enum class ConsoleWindow { none, shown, minimised };

    virtual ~SplashHost() = default;
    // Asks a running Console to come forward over its own socket; true when it answered.
    virtual bool askConsoleForward() = 0;
    // Console processes of this installation that are running.
    virtual int consoleProcessCount() = 0;
    // Starts console/Console --via-launcher; false when it could not be started.
    virtual bool startConsole() = 0;
    // The Console this launcher started is still running.
    virtual bool startedConsoleRunning() = 0;
    // The Console said "ConsoleWindowReady".
    virtual bool consoleReady() = 0;
    // The window of a running Console of this installation, when it has one on screen or minimised.
    virtual ConsoleWindow consoleWindow() = 0;
    // An area's placeholder or a renderer window of this installation is on screen.
    virtual bool areaWindowShown() = 0;
    virtual void terminateConsoles() = 0; // SIGTERM
    virtual void killConsoles() = 0;      // SIGKILL
    virtual void sendSplashDone() = 0;
};

class SplashMachine {
public:
    enum class State {
        CheckExisting,
        WaitOldConsoleExit,
        WaitConsoleReady,
        WaitWindowStable,
        WaitAreaWindows,
        Reveal,
        FadeOut,
        Done
    };
    static const char *stateName(State state);

    static constexpr qint64 kLifetimeMs = 60000;
    static constexpr qint64 kTickMs = 15;
    static constexpr qint64 kPollMs = 1000;
    static constexpr qint64 kOldConsoleMs = 10000;
    static constexpr qint64 kTerminateGraceMs = 3000;
    static constexpr qint64 kReadyWaitMs = 15000;
    // A window shown without the ready signal (a Console that starts minimised never sends it).
    static constexpr qint64 kStableWaitMs = 1000;
    static constexpr int kStableTicks = 2;
    static constexpr qint64 kAreaWaitMs = 2000;
    static constexpr qint64 kRevealHoldMs = 250;
    static constexpr qint64 kRevealGrowMs = 1500;
    static constexpr int kFadeStep = 13;

    SplashMachine(SplashHost &host, const Clock &clock, QSize splash);

    void tick();

    State state() const { return _state; }
    bool finished() const { return _state == State::Done; }
    // The card in splash coordinates, and the splash's opacity 0..255.
    QRect card() const { return _card; }
    int alpha() const { return _alpha; }

private:
    void _enter(State state, qint64 now);
    void _startConsole(qint64 now);
    void _waitOldConsole(qint64 now);
    void _waitReady(qint64 now);
    void _waitStable(qint64 now);
    void _reveal(qint64 now);
    void _setCard(QSize size);

    SplashHost &_host;
    const Clock &_clock;
    QSize _splash;
    QSize _card0;
    QRect _card;
    int _alpha = 255;
    State _state = State::CheckExisting;
    qint64 _startMs;
    qint64 _stateStartMs;
    qint64 _lastPollMs = 0;
    int _stableTicks = 0;
    bool _started = false;
    bool _terminated = false;
    bool _killed = false;
};
