#pragma once
// The screen's speech queue: texts wait first in, first out, and are spoken one after another, each
// as often as its repeat count says, by the engine the configured name selects. Every play is
// guarded by a completion watchdog, so a lost completion never stalls the queue. An item that cannot
// be played (no engine ready, no audio output, a synthesis or engine failure) ends as failed.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "core/speech/speech_backends.h"

class QTimer;

class Tts : public QObject {
    Q_OBJECT
public:
    static constexpr int kQueueLimit = 20;

    explicit Tts(QObject *parent = nullptr);

    // "system", "sherpa", or empty for the automatic choice; any other name is the system engine.
    QString engine;
    std::function<void(const std::optional<QString> &tag)> onStart;
    std::function<void(const std::optional<QString> &tag)> onDone;
    // Instead of onDone for an item that could not be played; its further repeats are not tried.
    std::function<void(const std::optional<QString> &tag, const QString &reason)> onFailed;
    // Watchdog of one play: base + per UTF-16 unit of the text, the per-unit share capped.
    int watchdogBaseMs = 3000;
    int watchdogPerCharMs = 350;
    int watchdogCapMs = 117000;
    // Makes the engine of a kind; tests may hand in their own.
    std::function<SpeechBackend *(const QString &kind, QObject *parent)> makeBackend;

    // False for an empty text or a full queue; rate is clamped to 0.5..2.0 and repeat to 1..99.
    bool speak(const QString &text, const QString &lang, int volume, const std::optional<QString> &tag, int repeat,
               double rate);
    QCoro::Task<bool> ready();
    void pause();
    void resume();
    void stop();
    void clear();

    bool busy() const { return _busy; }
    bool paused() const { return _paused; }
    qsizetype queued() const { return _queue.size(); }
    QString backendKind() const { return _backendKind; }
    int watchdogMsFor(const QString &text) const;

private:
    QCoro::Task<SpeechBackend *> _resolve();
    QCoro::Task<bool> _systemReady();
    QCoro::Task<> _next();
    // Ends the head's play; false when the queue emptied meanwhile (the work is then over).
    bool _endHeadPlay();
    void _onItemDone();
    void _onItemFailed(const QString &reason);
    SpeechBackend *_active() const;
    void _endPlay();
    void _armWatchdog(const QString &text);
    void _cancelWatchdog();

    QPointer<SpeechBackend> _backend;
    QString _backendKind;
    // The engine of the play in progress; another engine choice leaves it until that play ends.
    QPointer<SpeechBackend> _speaking;
    std::optional<bool> _systemOk;
    QList<SpeechItem> _queue;
    bool _busy = false;
    bool _paused = false;
    QTimer *_watchdog = nullptr;
    // Counts the runs of _next: a run that finds a newer one started while it waited stops there.
    quint64 _run = 0;
    bool _startScheduled = false;
};
