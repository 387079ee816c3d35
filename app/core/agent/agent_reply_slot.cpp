/*
 * Holds one reply and passes it on in two ways, to a callback and to coroutines that wait for the
 * destruction of a marker object.
 */
#include "core/agent/agent_reply_slot.h"

#include "base/signal_wait.h"

AgentReplySlot::AgentReplySlot(std::function<void(const QString &replyText)> deliver) : _deliver(std::move(deliver)) {}

void AgentReplySlot::complete(const QString &replyText)
{
    if (_completed)
        return;
    _completed = true;
    _replyText = replyText;
    if (_deliver)
        _deliver(replyText);
    // Must come last: the waiters it wakes read the stored text.
    _pending.reset();
}

QCoro::Task<QString> AgentReplySlot::wait(std::shared_ptr<AgentReplySlot> slot)
{
    // After completion the marker is null, so there is nothing left to wait on.
    if (!slot->_completed)
        co_await SignalWait(-1).on(slot->_pending.get(), &QObject::destroyed, 1);
    co_return slot->_replyText;
}
