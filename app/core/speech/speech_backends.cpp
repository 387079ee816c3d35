#include "core/speech/speech_backends.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QFile>
#include <QFutureWatcher>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPointer>
#include <QPromise>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <thread>

#include "base/failure.h"
#include "base/signal_wait.h"
#include "core/speech/flite_voice.h"
#include "core/speech/sherpa_engine.h"

int WavBackend::deleteAfterMs = 2000;

namespace {

// Without an audio output both engines would report a text as spoken that nobody heard.
void requireAudioOutput()
{
    if (QMediaDevices::audioOutputs().isEmpty())
        throw Failure(QStringLiteral("no audio output"));
}

} // namespace

WavBackend::~WavBackend()
{
    for (const QString &path : std::as_const(_files))
        QFile::remove(path);
}

void WavBackend::_ensurePlayer()
{
    if (_player)
        return;
    // The ffmpeg backend plays a WAV file by itself; the GStreamer one needs plugin packages and fails
    // hard without them. An explicit choice in the environment stands.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    _player = new QMediaPlayer(this);
    _output = new QAudioOutput(this);
    _player->setAudioOutput(_output);
    connect(_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::EndOfMedia && onDone)
            onDone();
        else if (status == QMediaPlayer::InvalidMedia)
            _fail(QStringLiteral("speech not played: ") + _player->errorString());
    });
    connect(_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error) {
        if (error != QMediaPlayer::NoError && _player->mediaStatus() != QMediaPlayer::InvalidMedia)
            _fail(QStringLiteral("speech not played: ") + _player->errorString());
    });
}

QCoro::Task<> WavBackend::speak(SpeechItem item)
{
    QPointer<WavBackend> self(this);
    const QString path = co_await _synthesize(item);
    if (!self) {
        QFile::remove(path);
        co_return;
    }
    _files << path;
    QTimer::singleShot(deleteAfterMs, this, [this, path] { _deleteFile(path); });
    requireAudioOutput();
    _ensurePlayer();
    _output->setVolume(std::clamp(item.volume, 0, 100) / 100.0f);
    _player->setSource(QUrl::fromLocalFile(path));
    _player->play();
}

void WavBackend::_deleteFile(const QString &path)
{
    _files.removeAll(path);
    QFile::remove(path);
}

void WavBackend::pause()
{
    if (_player)
        _player->pause();
}

void WavBackend::resume(const std::optional<SpeechItem> &item)
{
    if (!_player || (_resumeFromStart && !item))
        return;
    if (_resumeFromStart)
        _player->setPosition(0);
    _player->play();
}

void WavBackend::stop()
{
    if (_player)
        _player->stop();
}

SystemBackend::SystemBackend(QObject *parent) : WavBackend(parent)
{
    _resumeFromStart = true;
}

SystemBackend::~SystemBackend()
{
    _cancelSynthesis();
}

void SystemBackend::stop()
{
    _cancelSynthesis();
    WavBackend::stop();
}

void SystemBackend::_cancelSynthesis()
{
    if (_cancelled)
        *_cancelled = true;
    _cancelled.reset();
}

QString SystemBackend::normalizeLang(const QString &lang)
{
    const QString lower = lang.toLower();
    if (lower == QLatin1String("zh"))
        return QStringLiteral("zh-CN");
    if (lower == QLatin1String("en"))
        return QStringLiteral("en-US");
    return lang;
}

QCoro::Task<bool> SystemBackend::ready()
{
    co_return true;
}

QCoro::Task<QString> SystemBackend::_synthesize(SpeechItem item)
{
    // A long text takes the voice seconds: on the loop it would hold every order and the close.
    // The thread is not waited for; once cancelled it ends at its next piece.
    _cancelSynthesis();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    _cancelled = cancelled;
    auto promise = std::make_shared<QPromise<QString>>();
    QFuture<QString> future = promise->future();
    QFutureWatcher<QString> watcher;
    watcher.setFuture(future);
    std::thread([promise, cancelled, text = item.text, rate = item.rate] {
        promise->start();
        try {
            promise->addResult(FliteVoice::instance().synthesize(text, rate, *cancelled));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    }).detach();
    if (!future.isFinished())
        co_await SignalWait(-1).on(&watcher, &QFutureWatcherBase::finished, 1);
    const QString path = future.result();
    // A stop that came after the last piece still keeps the text from being played.
    if (*cancelled) {
        QFile::remove(path);
        throw Failure(QStringLiteral("cancelled"));
    }
    co_return path;
}

QCoro::Task<bool> SherpaBackend::ready()
{
    co_return SherpaEngine::instance().isInstalled();
}

QCoro::Task<QString> SherpaBackend::_synthesize(SpeechItem item)
{
    co_return co_await SherpaEngine::instance().synthesize(item.text, item.rate);
}
