#pragma once
// What the agent screen tests share: the Console's gateway on ports of the test's own, and waits for
// the screen's corners to show a colour, with a screenshot kept in the build folder.
#include "screen_road.h"

#include <QRegularExpression>

#include <utility>

namespace gp::test::road {

// Corners of the screen, clear of any text in the middle.
inline Look corners(QColor colour)
{
    return {colour, {{8, 8}, {1911, 8}, {8, 1071}, {1911, 1071}}, {}};
}

// Empty once the screen matches; the last screenshot lands in the build folder as <prefix>_<name>.png.
inline QString shown(const Look &look, const QString &shotName)
{
    QString last;
    waitUntil([&] { return (last = mismatch(screenshot(), look)).isEmpty(); }, 20000);
    screenshot().save(qEnvironmentVariable("GP_BUILD_DIR") + u'/' + shotName + QStringLiteral(".png"));
    return last;
}

// A range of ten gateway ports for this test process, from a block of its own.
inline int agentBasePort(int blockStart)
{
    return blockStart + int(QCoreApplication::applicationPid() % 400) * 10;
}

// Preferences of a Console whose agent service is on, with a pairing code valid for ten minutes.
inline json agentPreferences(int basePort, const QString &pairCode)
{
    return json{{"agentEnabled", true},
                {"agentBasePort", basePort},
                {"agentPairCode", pairCode.toStdString()},
                {"agentPairExpires", QDateTime::currentMSecsSinceEpoch() + 600'000}};
}

// Starts the Console: (the port its gateway bound, "") or (0, what went wrong).
inline std::pair<int, QString> startWithAgents(Road &road)
{
    const QString started = road.startConsole();
    if (!started.isEmpty())
        return {0, started};
    if (!road.logged(QStringLiteral("[AGENT] server port=")))
        return {0, QStringLiteral("no agent server:\n") + road.devLog()};
    const int port =
        QRegularExpression(QStringLiteral("\\[AGENT\\] server port=(\\d+)")).match(road.devLog()).captured(1).toInt();
    return {port, {}};
}

} // namespace gp::test::road
