#pragma once
// The two engines the speech queue speaks through: the system's text-to-speech engine, and the
// offline model whose WAV files the audio player plays. Each calls onDone when what it was speaking
// ended, and onFailed when it could not be played (nothing was heard).
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QAudioOutput;
class QMediaPlayer;
class QTextToSpeech;

// One queued text.
struct SpeechItem {
    QString text;
    QString lang;
    int volume = 100;
    double rate = 1.0;
    std::optional<QString> tag;
    int repeat = 1;
};

class SpeechBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual QCoro::Task<bool> ready() = 0;
    // Returns once speaking has started; the end arrives through onDone.
    virtual QCoro::Task<> speak(SpeechItem item) = 0;
    virtual void pause() = 0;
    virtual void resume(const std::optional<SpeechItem> &item) = 0;
    virtual void stop() = 0;

    std::function<void()> onDone;
    std::function<void(const QString &reason)> onFailed;

protected:
    void _fail(const QString &reason)
    {
        if (onFailed)
            onFailed(reason);
    }
};

class SystemBackend : public SpeechBackend {
    Q_OBJECT
public:
    // The system engine: flite on this platform.
    static QString engineName;

    using SpeechBackend::SpeechBackend;
    QCoro::Task<bool> ready() override;
    QCoro::Task<> speak(SpeechItem item) override;
    void pause() override;
    void resume(const std::optional<SpeechItem> &item) override;
    void stop() override;

    // "zh" -> "zh-CN", "en" -> "en-US" (either case); anything else unchanged.
    static QString normalizeLang(const QString &lang);
    // The engine's rate (-1..1, 0 normal) for a speed factor of 0.5..2.0.
    static double engineRate(double rate);

private:
    QTextToSpeech *_engine();
    QTextToSpeech *_tts = nullptr;
    // Set while a text of ours is spoken: the end of a stopped text is not a completion.
    bool _speaking = false;
};

class SherpaBackend : public SpeechBackend {
    Q_OBJECT
public:
    using SpeechBackend::SpeechBackend;
    ~SherpaBackend() override;
    QCoro::Task<bool> ready() override;
    QCoro::Task<> speak(SpeechItem item) override;
    void pause() override;
    void resume(const std::optional<SpeechItem> &item) override;
    void stop() override;

    // The wait after the play call before the file is deleted.
    static int deleteAfterMs;

private:
    void _ensurePlayer();
    void _deleteFile(const QString &path);
    QMediaPlayer *_player = nullptr;
    QAudioOutput *_output = nullptr;
    // Synthesised files not yet deleted; whatever is left goes with the backend.
    QStringList _files;
};
