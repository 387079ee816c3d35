/*
 * Keeps the times of granted acquisitions, oldest first; a refused call leaves no stamp and so
 * does not prolong the wait.
 */
#include "base/rate_limiter.h"

#include "base/clock.h"

bool RateLimiter::tryAcquire()
{
    const qint64 now = Clock::current().nowMs();
    while (!_stamps.isEmpty() && now - _stamps.first() > windowMs)
        _stamps.removeFirst();
    if (_stamps.size() >= maxCount)
        return false;
    _stamps.append(now);
    return true;
}
