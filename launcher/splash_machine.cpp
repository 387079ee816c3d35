/*
 * Takes the splash from a first look for a running Console to its end, one step per tick. On the
 * main path it starts a Console, waits for the ready signal or a steady window, grows the card and
 * ends; other paths fade out or end at once. tick() reads the clock once and hands that time down,
 * so the deadlines within a tick agree. _enter() restarts the time of the state, while _startMs
 * keeps counting towards the overall limit.
 */
#include "splash_machine.h"

#include <algorithm>
#include <cmath>

// _stateStartMs copies _startMs, which works because _startMs is declared first in the class. A
// splash smaller than 320x240 limits the first card to its own size.
SplashMachine::SplashMachine(SplashHost &host, const Clock &clock, QSize splash)
    : _host(host), _clock(clock), _splash(splash),
      _card0(std::min(splash.width(), 320), std::min(splash.height(), 240)), _startMs(clock.nowMs()),
      _stateStartMs(_startMs)
{
    _setCard(_card0);
}

const char *SplashMachine::stateName(State state)
{
    switch (state) {
    case State::CheckExisting: return "CheckExisting";
    case State::WaitOldConsoleExit: return "WaitOldConsoleExit";
    case State::WaitConsoleReady: return "WaitConsoleReady";
    case State::WaitWindowStable: return "WaitWindowStable";
    case State::WaitAreaWindows: return "WaitAreaWindows";
    case State::Reveal: return "Reveal";
    case State::FadeOut: return "FadeOut";
    case State::Done: return "Done";
    }
    return "";
}

void SplashMachine::tick()
{
    if (_state == State::Done)
        return;
    const qint64 now = _clock.nowMs();
    // Checked before the state's own step, so after 60 s the splash ends from whichever state it
    // is in, without a fade or sendSplashDone().
    if (now - _startMs >= kLifetimeMs) {
        _enter(State::Done, now);
        return;
    }
    switch (_state) {
    case State::CheckExisting:
        if (_host.askConsoleForward())
            _enter(State::Done, now);
        else if (_host.consoleProcessCount() == 0)
            _startConsole(now);
        else {
            _enter(State::WaitOldConsoleExit, now);
            // The Console has just been asked, so the first poll in the new state comes a full
            // second later.
            _lastPollMs = now;
        }
        break;
    case State::WaitOldConsoleExit: _waitOldConsole(now); break;
    case State::WaitConsoleReady: _waitReady(now); break;
    case State::WaitWindowStable: _waitStable(now); break;
    case State::WaitAreaWindows:
        if (_host.areaWindowShown() || now - _stateStartMs >= kAreaWaitMs)
            _enter(State::FadeOut, now);
        break;
    case State::Reveal: _reveal(now); break;
    case State::FadeOut:
        // From 255 in steps of 13, the 19th tick leaves 8 and the 20th is held at 0: about 300 ms
        // at 15 ms a tick.
        _alpha = std::max(0, _alpha - kFadeStep);
        if (_alpha == 0)
            _enter(State::Done, now);
        break;
    case State::Done: break;
    }
}

void SplashMachine::_enter(State state, qint64 now)
{
    _state = state;
    _stateStartMs = now;
}

void SplashMachine::_startConsole(qint64 now)
{
    // A failed start still enters the wait: _waitReady() then counts processes instead of watching
    // a child, and fades out when it finds none.
    _started = _host.startConsole();
    _enter(State::WaitConsoleReady, now);
    _lastPollMs = now;
}

// A Console without a socket that answers is shutting down or hung: it gets 10 s to end by itself,
// then SIGTERM and a grace period before SIGKILL.
void SplashMachine::_waitOldConsole(qint64 now)
{
    if (now - _lastPollMs < kPollMs)
        return;
    _lastPollMs = now;
    if (_host.askConsoleForward()) {
        _enter(State::Done, now);
        return;
    }
    if (_host.consoleProcessCount() == 0) {
        _startConsole(now);
        return;
    }
    const qint64 waited = now - _stateStartMs;
    // Both limits count from entering the state: SIGTERM at 10 s, SIGKILL at 13 s. The flags send
    // each signal once, and the else keeps them on separate polls even after a long stall.
    if (waited >= kOldConsoleMs && !_terminated) {
        _terminated = true;
        _host.terminateConsoles();
    } else if (waited >= kOldConsoleMs + kTerminateGraceMs && !_killed) {
        _killed = true;
        _host.killConsoles();
    }
}

void SplashMachine::_waitReady(qint64 now)
{
    if (_host.consoleReady()) {
        _enter(State::Reveal, now);
        return;
    }
    if (_host.consoleWindow() != SplashHost::ConsoleWindow::none) {
        // _enter() does not reset this count, so it must start from zero here.
        _stableTicks = 0;
        _enter(State::WaitWindowStable, now);
        return;
    }
    if (now - _stateStartMs >= kReadyWaitMs) {
        _enter(State::FadeOut, now);
        return;
    }
    // The started Console is checked on each tick; without one, processes are counted only once a
    // second.
    if (_started) {
        if (!_host.startedConsoleRunning())
            _enter(State::FadeOut, now);
    } else if (now - _lastPollMs >= kPollMs) {
        _lastPollMs = now;
        if (_host.consoleProcessCount() == 0)
            _enter(State::FadeOut, now);
    }
}

// A window on screen for two ticks in a row is revealed; one that stays minimised (its areas open
// over it) leaves the splash to wait for the areas.
void SplashMachine::_waitStable(qint64 now)
{
    if (_host.consoleWindow() == SplashHost::ConsoleWindow::shown) {
        if (++_stableTicks >= kStableTicks) {
            _enter(State::Reveal, now);
            return;
        }
    } else {
        _stableTicks = 0;
    }
    // Reached only when this tick did not reveal, so the time limit cannot overwrite the Reveal
    // state.
    if (now - _stateStartMs >= kStableWaitMs)
        _enter(State::WaitAreaWindows, now);
}

void SplashMachine::_reveal(qint64 now)
{
    // Negative during the first 250 ms, which keeps the card at its starting size.
    const qint64 elapsed = now - _stateStartMs - kRevealHoldMs;
    if (elapsed < 0)
        return;
    const double t = std::min(double(elapsed) / double(kRevealGrowMs), 1.0);
    // Cubic ease-out: fast at first, slow at the end. At t = 0.5, e is 0.875, so a width going
    // from 320 to 1280 is already 1160; at t = 1 it is exactly the full size.
    const double e = 1.0 - std::pow(1.0 - t, 3);
    auto grow = [e](int full, int start) { return int(std::trunc((full - start) * e + start + 0.5)); };
    _setCard(QSize(grow(_splash.width(), _card0.width()), grow(_splash.height(), _card0.height())));
    if (t >= 1.0) {
        _host.sendSplashDone();
        _enter(State::Done, now);
    }
}

void SplashMachine::_setCard(QSize size)
{
    _card = QRect(QPoint((_splash.width() - size.width()) / 2, (_splash.height() - size.height()) / 2), size);
}
