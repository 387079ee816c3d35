#pragma once
// Time source of the Console's services. Services read "now" through Clock::current() so tests can
// pin and advance it; timers themselves stay single-shot QTimers on the one event loop.
#include <QDateTime>
#include <QtGlobal>

class Clock {
public:
    virtual ~Clock() = default;

    // Wall clock, milliseconds since the epoch.
    virtual qint64 nowMs() const = 0;
    // The same instant as local date and time.
    QDateTime nowLocal() const { return QDateTime::fromMSecsSinceEpoch(nowMs()); }

    // The process-wide clock (the system clock unless a test installed another).
    static Clock &current();
    // Installs a clock (not owned); nullptr goes back to the system clock.
    static void install(Clock *clock);
};

class SystemClock final : public Clock {
public:
    qint64 nowMs() const override;
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(qint64 startMs = 0) : _now(startMs) {}
    qint64 nowMs() const override { return _now; }
    void setNowMs(qint64 ms) { _now = ms; }
    void setNow(const QDateTime &when) { _now = when.toMSecsSinceEpoch(); }
    void advanceMs(qint64 ms) { _now += ms; }

private:
    qint64 _now;
};

// Installs a clock for one scope and puts the previous one back.
class ScopedClock {
public:
    explicit ScopedClock(Clock &clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock &) = delete;
    ScopedClock &operator=(const ScopedClock &) = delete;

private:
    Clock *_previous;
};
