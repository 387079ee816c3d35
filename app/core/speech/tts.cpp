/*
 * Plays queued texts one at a time. speak() appends and schedules _next(), which resolves the
 * engine, arms the watchdog and hands the head to the backend. The head stays queued until the
 * backend's callbacks or the watchdog end its play, which leads to the next _next(). stop(),
 * clear() and _next() raise _run, so a coroutine resuming from a wait can tell that it was
 * superseded.
 */
#include "core/speech/tts.h"

#include <QTimer>

#include <algorithm>

#include "base/failure.h"
#include "base/run_log.h"

Tts::Tts(QObject *parent) : QObject(parent)
{
    _watchdog = new QTimer(this);
    _watchdog->setSingleShot(true);
    // A timeout counts as a completed play: it uses up one repeat, and after the last one onDone
    // is reported, not onFailed.
    connect(_watchdog, &QTimer::timeout, this, [this] {
        RunLog::writeDev(QStringLiteral("[TTS] completion watchdog fired"));
        _onItemDone();
    });
    makeBackend = [](const QString &kind, QObject *owner) -> SpeechBackend * {
        if (kind == QLatin1String("sherpa"))
            return new SherpaBackend(owner);
        return new SystemBackend(owner);
    };
}

bool Tts::speak(const QString &text, const QString &lang, int volume, const std::optional<QString> &tag, int repeat,
                double rate)
{
    if (text.isEmpty() || _queue.size() >= kQueueLimit)
        return false;
    _queue.append(SpeechItem{text, lang, volume, std::clamp(rate, 0.5, 2.0), tag, std::clamp(repeat, 1, 99)});
    if (!_busy) {
        // Set before the deferred start, so texts added meanwhile are only appended. After a
        // clear() the flag below keeps a new text from scheduling a second timer.
        _busy = true;
        // Started from the loop, so the caller answers its order before the first start report.
        if (!std::exchange(_startScheduled, true))
            QTimer::singleShot(0, this, [this] {
                _startScheduled = false;
                if (_busy)
                    _next();
            });
    }
    return true;
}

int Tts::watchdogMsFor(const QString &text) const
{
    // With the defaults 10 units give 3000 + 3500 = 6500 ms; from 335 units on the cap holds the
    // total at 120000 ms. The product is 64-bit so a long text cannot overflow it.
    return watchdogBaseMs + int(std::min<qint64>(qint64(watchdogPerCharMs) * text.size(), watchdogCapMs));
}

QCoro::Task<bool> Tts::ready()
{
    SpeechBackend *backend = co_await _resolve();
    co_return backend ? co_await backend->ready() : false;
}

QCoro::Task<bool> Tts::_systemReady()
{
    if (!_systemOk) {
        SystemBackend probe;
        _systemOk = co_await probe.ready();
    }
    co_return *_systemOk;
}

namespace {

// Every name but "sherpa" selects the system engine.
bool sameEngine(const QString &a, const QString &b)
{
    return (a == QLatin1String("sherpa")) == (b == QLatin1String("sherpa"));
}

} // namespace

QCoro::Task<SpeechBackend *> Tts::_resolve()
{
    QString want = engine;
    if (want.isEmpty())
        want = co_await _systemReady() ? QStringLiteral("system") : QStringLiteral("sherpa");
    // Going from "system" to another name that is not "sherpa" keeps the backend and changes only
    // the reported kind.
    if (_backend && sameEngine(want, _backendKind)) {
        _backendKind = want;
        co_return _backend.data();
    }
    // The engine of the item being spoken stays until that play ends (_endPlay).
    if (_backend && _backend != _speaking)
        _backend->deleteLater();
    SpeechBackend *backend = makeBackend(want, this);
    backend->onDone = [this] { _onItemDone(); };
    backend->onFailed = [this](const QString &reason) { _onItemFailed(reason); };
    _backend = backend;
    _backendKind = want;
    co_return backend;
}

void Tts::pause()
{
    if (_paused)
        return;
    _paused = true;
    // A paused play does not end, so a running watchdog would skip the item.
    _cancelWatchdog();
    if (SpeechBackend *backend = _active())
        backend->pause();
}

void Tts::resume()
{
    if (!_paused)
        return;
    _paused = false;
    const std::optional<SpeechItem> head = _queue.isEmpty() ? std::nullopt : std::optional(_queue.first());
    // The resumed play is guarded again, or a completion lost after a pause would stall the queue.
    if (head && _busy)
        _armWatchdog(head->text);
    if (SpeechBackend *backend = _active())
        backend->resume(head);
}

void Tts::stop()
{
    _cancelWatchdog();
    // Makes a _next() still waiting for its engine or synthesis give up instead of acting on the
    // removed item.
    ++_run;
    if (!_queue.isEmpty())
        _queue.removeFirst();
    // The following item is spoken, so the queue is no longer paused.
    _paused = false;
    // Must come before _endPlay(), which clears _speaking and would leave _active() pointing at a
    // newly chosen engine.
    if (SpeechBackend *backend = _active())
        backend->stop();
    _endPlay();
    _next();
}

void Tts::clear()
{
    _cancelWatchdog();
    ++_run;
    _queue.clear();
    _busy = false;
    _paused = false;
    if (SpeechBackend *backend = _active())
        backend->stop();
    _endPlay();
}

SpeechBackend *Tts::_active() const
{
    return _speaking ? _speaking.data() : _backend.data();
}

void Tts::_endPlay()
{
    if (_speaking && _speaking != _backend)
        _speaking->deleteLater();
    _speaking = nullptr;
}

void Tts::_armWatchdog(const QString &text)
{
    _watchdog->start(watchdogMsFor(text));
}

void Tts::_cancelWatchdog()
{
    _watchdog->stop();
}

QCoro::Task<> Tts::_next()
{
    QPointer<Tts> self(this);
    const quint64 run = ++_run;
    if (_queue.isEmpty()) {
        _busy = false;
        co_return;
    }
    // A copy, since the queue can change during the waits below.
    const SpeechItem head = _queue.first();
    try {
        SpeechBackend *backend = co_await _resolve();
        const bool ready = backend && co_await backend->ready();
        // self goes first: once the queue object is gone, _run must not be read.
        if (!self || run != _run)
            co_return;
        if (!ready) {
            RunLog::writeDev(QStringLiteral("[TTS] no engine ready, drop item"));
            _onItemFailed(QStringLiteral("engine not ready"));
            co_return;
        }
        // Armed before speak(), so the synthesis counts towards the limit too.
        _armWatchdog(head.text);
        if (onStart)
            onStart(head.tag);
        // onStart may have called stop() or clear().
        if (run != _run || !_backend)
            co_return;
        // Set before the wait, so that a pause or stop during synthesis reaches this backend.
        _speaking = _backend;
        co_await _backend->speak(head);
    } catch (const std::exception &) {
        // A stop() makes a running system synthesis throw; the newer run number keeps that from
        // failing the following item.
        if (!self || run != _run)
            co_return;
        const QString failure = failureText(std::current_exception());
        RunLog::writeDev(QStringLiteral("[TTS] speak failed: ") + failure);
        _onItemFailed(failure);
    }
}

bool Tts::_endHeadPlay()
{
    _cancelWatchdog();
    _endPlay();
    if (!_queue.isEmpty())
        return true;
    _busy = false;
    return false;
}

void Tts::_onItemDone()
{
    if (!_endHeadPlay())
        return;
    SpeechItem &head = _queue.first();
    // An item with repeat 3 is counted down 2, 1, 0 over three plays and reports onDone once,
    // after the last.
    head.repeat -= 1;
    if (head.repeat <= 0) {
        // Copied out because head refers into the queue and dangles after removeFirst().
        const std::optional<QString> tag = head.tag;
        _queue.removeFirst();
        if (onDone)
            onDone(tag);
    }
    _next();
}

void Tts::_onItemFailed(const QString &reason)
{
    if (!_endHeadPlay())
        return;
    const std::optional<QString> tag = _queue.takeFirst().tag;
    RunLog::writeDev(QStringLiteral("[TTS] item failed: ") + reason);
    if (onFailed)
        onFailed(tag, reason);
    _next();
}
