#pragma once
// Awaits the first of several signals, or a time limit, inside a coroutine:
//   const int code = co_await SignalWait(30'000).on(reply, &QNetworkReply::finished, 1)
//                                              .on(reply, &QNetworkReply::metaDataChanged, 2);
// The result is the code of the signal that came first, or SignalWait::TimedOut. The coroutine is
// resumed from the event loop, never from inside the signal's emission.
#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <coroutine>
#include <memory>
#include <optional>

class SignalWait {
public:
    static constexpr int TimedOut = -1;

    // timeoutMs < 0: no time limit.
    explicit SignalWait(int timeoutMs) : _guard(std::make_unique<QObject>()), _alive(std::make_shared<bool>(true)) {
        if (timeoutMs >= 0) QTimer::singleShot(timeoutMs, _guard.get(), [this] { fire(TimedOut); });
    }
    ~SignalWait() { *_alive = false; }
    SignalWait(const SignalWait &) = delete;
    SignalWait &operator=(const SignalWait &) = delete;

    template <typename Sender, typename Signal>
    SignalWait &on(const Sender *sender, Signal signal, int code) {
        if (sender) QObject::connect(sender, signal, _guard.get(), [this, code] { fire(code); });
        return *this;
    }

    bool await_ready() const noexcept { return _code.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) { _handle = handle; }
    int await_resume() const { return _code.value_or(TimedOut); }

private:
    void fire(int code) {
        if (_code) return;
        _code = code;
        QObject::disconnect(_guard.get(), nullptr, nullptr, nullptr);
        if (!_handle) return;
        auto handle = _handle;
        auto alive = _alive;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle, alive] { if (*alive) handle.resume(); }, Qt::QueuedConnection);
    }

    std::unique_ptr<QObject> _guard;
    std::shared_ptr<bool> _alive;
    std::optional<int> _code;
    std::coroutine_handle<> _handle;
};
