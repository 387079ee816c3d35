#pragma once
// The method channel "glimmerpane/window" between the Console's code and its host program: the host
// registers one handler; a call is a method name and one argument, a reply is success, an error with
// code and message, or "not implemented".
#include <QString>
#include <QVariant>

#include <functional>

struct WindowChannelReply {
    enum Kind { Success, Error, NotImplemented };
    Kind kind = NotImplemented;
    QString code;
    QString message;

    static WindowChannelReply success() { return {Success, {}, {}}; }
    static WindowChannelReply error(QString code, QString message)
    {
        return {Error, std::move(code), std::move(message)};
    }
};

class WindowChannel {
public:
    using Handler = std::function<WindowChannelReply(const QString &method, const QVariant &argument)>;

    WindowChannel() = delete;

    static constexpr const char *name = "glimmerpane/window";

    // The host's handler; an empty handler removes it.
    static void setHandler(Handler handler);
    // Without a handler the reply is "not implemented".
    static WindowChannelReply invoke(const QString &method, const QVariant &argument = {});
};
