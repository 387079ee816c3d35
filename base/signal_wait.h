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
#include <utility>

class SignalWait {
public:
    static constexpr int TimedOut = -1;

    // timeoutMs < 0: no time limit.
    explicit SignalWait(int timeoutMs) : _state(std::make_shared<State>())
    {
        _state->guard = std::make_unique<QObject>();
        if (timeoutMs >= 0) {
            std::weak_ptr<State> weak = _state;
            QTimer::singleShot(timeoutMs, _state->guard.get(), [weak] { fire(weak, TimedOut); });
        }
    }
    SignalWait(SignalWait &&) = default;
    SignalWait &operator=(SignalWait &&) = default;
    ~SignalWait()
    {
        if (_state)
            _state->handle = nullptr;
    }

    template <typename Sender, typename Signal>
    SignalWait &&on(const Sender *sender, Signal signal, int code)
    {
        if (sender) {
            std::weak_ptr<State> weak = _state;
            QObject::connect(sender, signal, _state->guard.get(), [weak, code] { fire(weak, code); });
        }
        return std::move(*this);
    }

    bool await_ready() const noexcept { return _state->code.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) { _state->handle = handle; }
    int await_resume() const { return _state->code.value_or(TimedOut); }

private:
    struct State {
        std::unique_ptr<QObject> guard;
        std::optional<int> code;
        std::coroutine_handle<> handle;
    };

    static void fire(const std::weak_ptr<State> &weak, int code)
    {
        auto state = weak.lock();
        if (!state || state->code)
            return;
        state->code = code;
        QObject::disconnect(state->guard.get(), nullptr, nullptr, nullptr);
        // Resume from the event loop; a wait that was destroyed meanwhile is not resumed.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak] {
                auto s = weak.lock();
                if (s && s->handle) {
                    auto handle = std::exchange(s->handle, nullptr);
                    handle.resume();
                }
            },
            Qt::QueuedConnection);
    }

    std::shared_ptr<State> _state;
};
