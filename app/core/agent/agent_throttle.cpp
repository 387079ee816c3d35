/*
 * Counts failed attempts in two ways: per peer, which leads to a growing lock, and in one list of
 * time stamps for all peers, which holds back pairing. recordFailure feeds both, while
 * recordSuccess clears just the peer's entry, so the overall count stands until its stamps age
 * out.
 */
#include "core/agent/agent_throttle.h"

#include <algorithm>

#include "base/clock.h"

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    // The length is not secret (codes and tokens have fixed lengths); the contents are.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool AgentAuthThrottle::peerLocked(const QString &peer) const
{
    const auto found = _peers.constFind(peer);
    return found != _peers.constEnd() && Clock::current().nowMs() < found->lockedUntil;
}

bool AgentAuthThrottle::pairingLocked() const
{
    _dropOldStamps(Clock::current().nowMs());
    return _recent.size() >= kOverallFailures;
}

void AgentAuthThrottle::recordFailure(const QString &peer)
{
    const qint64 now = Clock::current().nowMs();
    _dropOldStamps(now);
    _recent.append(now);
    PeerState &state = _peers[peer];
    state.failures += 1;
    if (state.failures >= kFreeFailures) {
        // The fifth failure locks for 1000 ms, the sixth for 2000, and the fourteenth would reach
        // 512000 but is cut to 300000. The limit of 20 keeps the shift in range.
        const int doublings = std::min(state.failures - kFreeFailures, 20);
        state.lockedUntil = now + std::min(kFirstLockMs << doublings, kLongestLockMs);
    }
    // A flood of addresses must not grow the table without bound: forget peers whose lock ran out.
    if (_peers.size() > 4096) {
        for (auto it = _peers.begin(); it != _peers.end();)
            it = it->lockedUntil <= now ? _peers.erase(it) : std::next(it);
    }
}

void AgentAuthThrottle::recordSuccess(const QString &peer)
{
    _peers.remove(peer);
}

void AgentAuthThrottle::_dropOldStamps(qint64 now) const
{
    // Stamps are appended in time order, so the loop can stop at the first one still inside the
    // window.
    while (!_recent.isEmpty() && now - _recent.first() >= kOverallWindowMs)
        _recent.removeFirst();
}
