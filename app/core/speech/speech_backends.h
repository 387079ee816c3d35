#pragma once
// The two engines the speech queue speaks through, the system's voice and the offline model, both
// synthesising WAV files that the audio player plays. Each calls onDone when what it was speaking
// ended, and onFailed when it could not be played (nothing was heard).
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QAudioOutput;
class QMediaPlayer;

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

// An engine whose texts become WAV files that the audio player plays; the file is deleted a moment
// after its play began, and whatever is left goes with the backend.
class WavBackend : public SpeechBackend {
    Q_OBJECT
public:
    using SpeechBackend::SpeechBackend;
    ~WavBackend() override;
    QCoro::Task<> speak(SpeechItem item) override;
    void pause() override;
    void resume(const std::optional<SpeechItem> &item) override;
    void stop() override;

    // The wait after the play call before the file is deleted.
    static int deleteAfterMs;

protected:
    // The path of a new WAV file holding the item spoken.
    virtual QCoro::Task<QString> _synthesize(SpeechItem item) = 0;
    // Whether a resumed item is played again from its beginning.
    bool _resumeFromStart = false;

private:
    void _ensurePlayer();
    void _deleteFile(const QString &path);
    QMediaPlayer *_player = nullptr;
    QAudioOutput *_output = nullptr;
    QStringList _files;
};

// The system engine: the flite voice (American English, whatever the item's language), run off the
// loop; a stop or the backend's end gives up a synthesis still running.
class SystemBackend : public WavBackend {
    Q_OBJECT
public:
    explicit SystemBackend(QObject *parent = nullptr);
    ~SystemBackend() override;
    QCoro::Task<bool> ready() override;
    void stop() override;

    // "zh" -> "zh-CN", "en" -> "en-US" (either case); anything else unchanged.
    static QString normalizeLang(const QString &lang);

protected:
    QCoro::Task<QString> _synthesize(SpeechItem item) override;

private:
    void _cancelSynthesis();
    std::shared_ptr<std::atomic<bool>> _cancelled;
};

// The offline model's engine.
class SherpaBackend : public WavBackend {
    Q_OBJECT
public:
    using WavBackend::WavBackend;
    QCoro::Task<bool> ready() override;

protected:
    QCoro::Task<QString> _synthesize(SpeechItem item) override;
};
