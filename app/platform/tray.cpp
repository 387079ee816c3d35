/*
 * Makes one window channel call; a reply of another kind than Success gives false.
 */
#include "platform/tray.h"

#include "platform/window_channel.h"

bool hideWindowToTray()
{
    return WindowChannel::invoke(QStringLiteral("hideToTray")).kind == WindowChannelReply::Success;
}
