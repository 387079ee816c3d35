#pragma once
// A sliding-window limiter: at most maxCount acquisitions within any windowMs of wall-clock time
// (Clock::current()).
#include <QList>
#include <QtGlobal>

class RateLimiter {
public:
    RateLimiter(int maxCount, qint64 windowMs) : maxCount(maxCount), windowMs(windowMs) {}

    // True and recorded when fewer than maxCount acquisitions lie within the window; a stamp
    // exactly windowMs old still counts.
    bool tryAcquire();

    const int maxCount;
    const qint64 windowMs;

private:
    QList<qint64> _stamps;
};
