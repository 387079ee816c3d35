/*
 * Gives the library's topic and state numbers readable names and turns raw numbers into checked
 * states. A value without an enumerator still gets a name from toString(), while
 * sysStateFromNumber() refuses it.
 */
#include "binding/src/types.h"

QString toString(SysTopic topic)
{
    switch (topic) {
    case SysTopic::order: return QStringLiteral("SysTopic.order");
    case SysTopic::event: return QStringLiteral("SysTopic.event");
    case SysTopic::config: return QStringLiteral("SysTopic.config");
    }
    // Reached by a number cast into the enum: 3 gives "SysTopic.3".
    return QStringLiteral("SysTopic.") + QString::number(static_cast<int>(topic));
}

QString toString(SysState state)
{
    switch (state) {
    case SysState::idle: return QStringLiteral("SysState.idle");
    case SysState::boot: return QStringLiteral("SysState.boot");
    case SysState::loop: return QStringLiteral("SysState.loop");
    case SysState::online: return QStringLiteral("SysState.online");
    case SysState::offline: return QStringLiteral("SysState.offline");
    }
    return QStringLiteral("SysState.") + QString::number(static_cast<int>(state));
}

std::optional<SysState> sysStateFromNumber(int number)
{
    // A state added to SysState needs this upper bound raised, or its number comes back as none.
    if (number < 0 || number > 4)
        return std::nullopt;
    return static_cast<SysState>(number);
}
