/*
 * Forwards each call to one process-wide handler, kept in a function-local static so it exists
 * before first use; setHandler replaces it for later calls.
 */
#include "platform/window_channel.h"

namespace {
WindowChannel::Handler &handlerSlot()
{
    static WindowChannel::Handler handler;
    return handler;
}
} // namespace

void WindowChannel::setHandler(Handler handler)
{
    handlerSlot() = std::move(handler);
}

WindowChannelReply WindowChannel::invoke(const QString &method, const QVariant &argument)
{
    const Handler &handler = handlerSlot();
    if (!handler)
        return {};
    return handler(method, argument);
}
