#pragma once
// An agent order waiting for its reply: completed once, by the reply or by the service stopping.
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class AgentReplySlot {
public:
    explicit AgentReplySlot(std::function<void(const QString &replyText)> deliver = {});
    bool completed() const { return _completed; }
    const QString &replyText() const { return _replyText; }
    void complete(const QString &replyText);
    // The reply text, once there is one.
    static QCoro::Task<QString> wait(std::shared_ptr<AgentReplySlot> slot);

private:
    std::function<void(const QString &)> _deliver;
    bool _completed = false;
    QString _replyText;
    // Destroyed on completion: waiters watch for that.
    std::unique_ptr<QObject> _pending = std::make_unique<QObject>();
};
