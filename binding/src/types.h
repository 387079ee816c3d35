#pragma once
// Values the device facade and the device service share.
#include <QString>

#include <optional>

// The topics the application publishes on; each value is the library's topic number.
enum class SysTopic { order = 1, event = 2, config = 4 };

// The device's system state as the library reports it; the numbers are the library's.
enum class SysState { idle = 0, boot = 1, loop = 2, online = 3, offline = 4 };

// "SysTopic.order", "SysState.online".
QString toString(SysTopic topic);
QString toString(SysState state);

// The state for one of the library's numbers; none for a number outside 0..4.
std::optional<SysState> sysStateFromNumber(int number);
