#include "core/speech/speech_backends.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QFile>
#include <QLocale>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPointer>
#include <QTextToSpeech>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "base/failure.h"
#include "core/speech/sherpa_engine.h"

QString SystemBackend::engineName = QStringLiteral("flite");
int SherpaBackend::deleteAfterMs = 2000;

namespace {

// Without an audio output both engines would report a text as spoken that nobody heard.
void requireAudioOutput()
{
    if (QMediaDevices::audioOutputs().isEmpty())
        throw Failure(QStringLiteral("no audio output"));
}

} // namespace

QString SystemBackend::normalizeLang(const QString &lang)
{
    const QString lower = lang.toLower();
    if (lower == QLatin1String("zh"))
        return QStringLiteral("zh-CN");
    if (lower == QLatin1String("en"))
        return QStringLiteral("en-US");
    return lang;
}

double SystemBackend::engineRate(double rate)
{
    return std::clamp(std::log2(std::clamp(rate, 0.5, 2.0)), -1.0, 1.0);
}

QTextToSpeech *SystemBackend::_engine()
{
    if (_tts)
        return _tts;
    _tts = new QTextToSpeech(engineName, this);
    connect(_tts, &QTextToSpeech::stateChanged, this, [this](QTextToSpeech::State state) {
        if (state != QTextToSpeech::Ready && state != QTextToSpeech::Error)
            return;
        if (!std::exchange(_speaking, false))
            return;
        if (state == QTextToSpeech::Error)
            _fail(QStringLiteral("speech engine failed: ") + _tts->errorString());
        else if (onDone)
            onDone();
    });
    return _tts;
}

QCoro::Task<bool> SystemBackend::ready()
{
    co_return true;
}

QCoro::Task<> SystemBackend::speak(SpeechItem item)
{
    requireAudioOutput();
    QTextToSpeech *tts = _engine();
    tts->setLocale(QLocale(normalizeLang(item.lang)));
    tts->setVolume(std::clamp(item.volume, 0, 100) / 100.0);
    tts->setRate(engineRate(item.rate));
    _speaking = true;
    tts->say(item.text);
    // An engine that cannot speak at all says so at once.
    if (tts->state() == QTextToSpeech::Error && std::exchange(_speaking, false))
        _fail(QStringLiteral("speech engine failed: ") + tts->errorString());
    co_return;
}

void SystemBackend::pause()
{
    if (_tts)
        _tts->pause();
}

void SystemBackend::resume(const std::optional<SpeechItem> &item)
{
    if (!item || !_tts)
        return;
    _speaking = true;
    _tts->say(item->text);
}

void SystemBackend::stop()
{
    _speaking = false;
    if (_tts)
        _tts->stop();
}

SherpaBackend::~SherpaBackend()
{
    for (const QString &path : std::as_const(_files))
        QFile::remove(path);
}

void SherpaBackend::_ensurePlayer()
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

QCoro::Task<bool> SherpaBackend::ready()
{
    co_return SherpaEngine::instance().isInstalled();
}

QCoro::Task<> SherpaBackend::speak(SpeechItem item)
{
    QPointer<SherpaBackend> self(this);
    const QString path = co_await SherpaEngine::instance().synthesize(item.text, item.rate);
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

void SherpaBackend::_deleteFile(const QString &path)
{
    _files.removeAll(path);
    QFile::remove(path);
}

void SherpaBackend::pause()
{
    if (_player)
        _player->pause();
}

void SherpaBackend::resume(const std::optional<SpeechItem> &)
{
    if (_player)
        _player->play();
}

void SherpaBackend::stop()
{
    if (_player)
        _player->stop();
}
