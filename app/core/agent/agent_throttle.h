#pragma once
// Failed token attempts at the agent gateway, per peer address and overall, so the six-digit pairing
// code cannot be walked within its lifetime. A peer that failed too often is locked out for a time
// that doubles with each further failure; while too many failures come from everywhere together, a
// pairing code is not accepted from anyone (the session token still is).
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QtGlobal>

// Equal texts, in a time that does not depend on where they differ.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b);

class AgentAuthThrottle {
public:
    // A peer may fail this often before it is locked out.
    static constexpr int kFreeFailures = 5;
    static constexpr qint64 kFirstLockMs = 1000;
    static constexpr qint64 kLongestLockMs = 5 * 60 * 1000;
    // Failures of all peers together within a minute beyond which pairing codes are refused.
    static constexpr int kOverallFailures = 30;
    static constexpr qint64 kOverallWindowMs = 60 * 1000;

    // True while this peer is locked out.
    bool peerLocked(const QString &peer) const;
    // True while pairing codes are refused for everyone.
    bool pairingLocked() const;
    void recordFailure(const QString &peer);
    // A peer that presented a valid token starts afresh.
    void recordSuccess(const QString &peer);

private:
    struct PeerState {
        int failures = 0;
        qint64 lockedUntil = 0;
    };
    void _dropOldStamps(qint64 now) const;

    QHash<QString, PeerState> _peers;
    mutable QList<qint64> _recent;
};
