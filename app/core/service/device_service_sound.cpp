// Speech and music orders: their field checks, the progress reports of queued items, the ducking of
// background music while an area plays audio, and the engine choice the settings make.
#include "core/service/device_service.h"

#include "core/agent/agent_hub.h"

#include <QPointer>
#include <QTimer>

#include <climits>
#include <cmath>

#include "base/coerce.h"
#include "base/failure.h"
#include "core/music/bgm.h"
#include "core/settings/app_config.h"
#include "core/speech/tts.h"
#include "l10n/s.h"

namespace {

const QString kApp = QStringLiteral("APP");

// The integer part of a JSON number, kept within int.
int integerPart(const Json &number)
{
    const double value = std::trunc(number.get<double>());
    return int(std::clamp(value, double(INT_MIN), double(INT_MAX)));
}

// An order without an id gets no tag, and the callbacks set in _wireSound report nothing for an
// item without one.
std::optional<QString> tagOf(const QString &mid)
{
    return mid.isEmpty() ? std::nullopt : std::optional<QString>(mid);
}

} // namespace

// Creates both players, gives them the stored settings and connects their callbacks to the
// progress reports. It has to run before any order is handled, since the handlers use _tts and
// _bgm unchecked.
void DeviceService::_wireSound()
{
    _tts = new Tts(this);
    _bgm = new Bgm(this);
    _tts->engine = _config->speechEngine;
    _bgm->setVolume(_config->bgmVolume);
    // Shared by speech and music, so a tagged song reports the same steps as a spoken text: status
    // "1" at 1/2 on start, then "0" at 2/2 on end.
    const auto started = [this](const std::optional<QString> &tag) {
        if (tag)
            _reportSpeechProgress(*tag, QStringLiteral("1"), QStringLiteral("1/2"));
    };
    const auto finished = [this](const std::optional<QString> &tag) {
        if (tag)
            _reportSpeechProgress(*tag, QStringLiteral("0"), QStringLiteral("2/2"));
    };
    _tts->onStart = started;
    _tts->onDone = finished;
    // An item nobody heard ends with its reason, never as spoken.
    _tts->onFailed = [this](const std::optional<QString> &tag, const QString &reason) {
        if (tag)
            _reportSpeechProgress(*tag, QStringLiteral("error"), QStringLiteral("2/2"), reason);
    };
    _bgm->onStart = started;
    _bgm->onDone = finished;
}

// Copies the configured engine into the running Tts; the configuration has to hold the new value
// before this is called. An empty name is logged as auto.
void DeviceService::applySpeechEngine()
{
    _tts->engine = _config->speechEngine;
    _log(kApp, QStringLiteral("speech engine=")
                   + (_config->speechEngine.isEmpty() ? QStringLiteral("auto") : _config->speechEngine));
}

QCoro::Task<bool> DeviceService::ttsReady()
{
    return _tts->ready();
}

// Handles one of three kinds of order, tested in this sequence: a control key, settings without
// text, or a text to speak. A field that fails its check throws FormatError, which becomes the
// error reply at the end.
void DeviceService::_onSpeechOrder(const QString &mid, const Json &value)
{
    if (!value.is_object()) {
        _replyError(mid, QStringLiteral("invalid speech command"));
        return;
    }
    // Collects the settings writes already begun, so that both the normal and the failing path can
    // take them over.
    std::vector<QCoro::Task<>> saves;
    try {
        if (const Json *engine = jsonMember(value, "engine"); engine && *engine != "system")
            throw FormatError(QStringLiteral("engine not supported: ") + textForm(*engine));
        const struct {
            const char *key;
            void (Tts::*action)();
        } controls[] = {{"stop", &Tts::stop}, {"pause", &Tts::pause}, {"resume", &Tts::resume}, {"clear", &Tts::clear}};
        // The presence of the key is enough; its value is not read. With several controls in one
        // order the first in the table wins, so {"pause":1,"stop":1} stops, and the other fields
        // are ignored.
        for (const auto &control : controls) {
            if (!jsonMember(value, control.key))
                continue;
            (_tts->*control.action)();
            _reply(mid, Json{{"ret", "ok"}});
            _log(kApp, QStringLiteral("speech ") + QLatin1String(control.key));
            return;
        }
        const Json *text = jsonMember(value, "text");
        // A null text counts as no text, which turns the order into a change of settings.
        const bool hasText = text && !text->is_null();

        const Json *lang = jsonMember(value, "lang");
        if (lang && (!lang->is_string() || lang->get_ref<const std::string &>().empty()))
            throw FormatError(QStringLiteral("lang must be a string"));
        // Without a text the value becomes the stored default; with one it applies to that item
        // alone. Volume and rate below follow the same rule.
        if (lang && !hasText)
            saves.push_back(_config->saveSpeechLang(qstr(*lang)));
        const Json *volume = jsonMember(value, "volume");
        if (volume && !volume->is_number())
            throw FormatError(QStringLiteral("volume must be 0-100"));
        if (volume && !hasText)
            saves.push_back(_config->saveSpeechVolume(integerPart(*volume)));
        const Json *rate = jsonMember(value, "rate");
        // Only zero, negative and non-numeric rates are refused here. A rate of 5 passes, and
        // saveSpeechRate then stores it as 2.0.
        if (rate && !(rate->is_number() && rate->get<double>() > 0))
            throw FormatError(QStringLiteral("rate must be 0.5-2.0"));
        if (rate && !hasText)
            saves.push_back(_config->saveSpeechRate(rate->get<double>()));
        if (!hasText) {
            // Answered once the settings are on disk; begun together, they leave in one write.
            _guardOrder(mid, _answerOnceSaved(mid, std::move(saves), Json{{"ret", "ok"}}));
            return;
        }

        if (!text->is_string() || text->get_ref<const std::string &>().empty())
            throw FormatError(QStringLiteral("text must be a non-empty string"));
        const Json *repeat = jsonMember(value, "repeat");
        if (repeat && !repeat->is_number())
            throw FormatError(QStringLiteral("repeat must be a number"));
        // The language comes from the order, else from the settings, else from the interface
        // language.
        QString itemLang = lang ? qstr(*lang) : _config->speechLang;
        if (itemLang.isEmpty())
            itemLang = S::zh() ? QStringLiteral("zh") : QStringLiteral("en");
        _guardOrder(
            mid, _enqueueSpeech(mid, qstr(*text), itemLang, volume ? integerPart(*volume) : _config->speechVolume,
                                repeat ? integerPart(*repeat) : 1, rate ? rate->get<double>() : _config->speechRate));
    } catch (const FormatError &failure) {
        _replyError(mid, failure.message());
        // A later field can fail after earlier saves have begun: a valid lang followed by a text
        // volume still stores the language. Those tasks are handed on here because no answer waits
        // for them.
        _watchSaves(std::move(saves));
    }
}

// Waits for the engine, then queues the text and replies. The parameters are taken by value
// because the coroutine may go on after the caller's variables are gone.
QCoro::Task<> DeviceService::_enqueueSpeech(QString mid, QString text, QString lang, int volume, int repeat,
                                            double rate)
{
    // The service may be destroyed while the engine is awaited; the guarded pointer then reads
    // null and no member is touched.
    QPointer<DeviceService> self(this);
    const bool ready = co_await _tts->ready();
    if (!self)
        co_return;
    if (!ready) {
        _replyError(mid, QStringLiteral("engine not ready"));
        _log(kApp, QStringLiteral("speech rejected: engine not ready"));
        co_return;
    }
    // The queue starts the item on the next turn of the loop: the reply goes out before its first report.
    const bool queued = _tts->speak(text, lang, volume, tagOf(mid), repeat, rate);
    // A full queue is answered as an error, and the order is not tried again.
    _reply(mid, queued ? Json{{"ret", "ok"}} : Json{{"ret", "error"}, {"msg", "queue full"}});
    // The log shows at most 30 characters of the text, plus an ellipsis when it was cut.
    const QString shown = text.size() > 30 ? text.left(30) + QStringLiteral("…") : text;
    _log(kApp, QStringLiteral("speech lang=%1 volume=%2 repeat=%3 mid=%4 %5 text=%6")
                   .arg(lang)
                   .arg(volume)
                   .arg(repeat)
                   .arg(mid, queued ? QStringLiteral("ok") : QStringLiteral("queue full"), shown));
}

// Builds one payload and sends it where the order came from: to the agents if the id is one of
// theirs, otherwise as a publication under the order topic. The log line is written even when
// there is neither a device nor a publisher to send through.
void DeviceService::_reportSpeechProgress(const QString &mid, const QString &status, const QString &progress,
                                          const QString &error)
{
    Json state{{"status", status.toStdString()}};
    // The error member exists only for a failure that gives a reason.
    if (!error.isEmpty())
        state["error"] = error.toStdString();
    const Json payload{{"state", state}, {"progress", progress.toStdString()}};
    if (AgentHub::isAgentMid(mid)) {
        _agents->progress(mid, payload);
    } else if (_device || publisher) {
        _publish(SysTopic::order, payload, mid);
    }
    _log(kApp, QStringLiteral("speech progress ") + progress + QStringLiteral(" mid=") + mid
                   + (error.isEmpty() ? QString() : QStringLiteral(" failed: ") + error));
}

// A plain string is an operation. An object with a url queues music, and one without changes
// volume or position.
void DeviceService::_onBgmOrder(const QString &mid, const Json &value)
{
    std::vector<QCoro::Task<>> saves;
    try {
        if (value.is_string()) {
            const QString word = qstr(value);
            const struct {
                const char *word;
                void (Bgm::*action)();
            } operations[] = {{"stop", &Bgm::stop},
                              {"pause", &Bgm::pause},
                              {"resume", &Bgm::resume},
                              {"toggle", &Bgm::toggle},
                              {"clear", &Bgm::clear}};
            // The match is exact and case-sensitive; any other word ends in the error reply.
            for (const auto &operation : operations) {
                if (word != QLatin1String(operation.word))
                    continue;
                (_bgm->*operation.action)();
                _reply(mid, Json{{"ret", "ok"}});
                _log(kApp, QStringLiteral("bgm ") + word);
                return;
            }
            throw FormatError(QStringLiteral("unknown bgm operation: ") + word);
        }
        if (!value.is_object())
            throw FormatError(QStringLiteral("invalid bgm command"));
        // Makes volume and seek relative to the current state when there is no url. A null delta
        // counts as absent, while a value coerceBool cannot read is refused.
        bool delta = false;
        if (const Json *given = jsonMember(value, "delta"); given && !given->is_null()) {
            const std::optional<bool> flag = coerceBool(*given);
            if (!flag)
                throw FormatError(QStringLiteral("delta must be a boolean"));
            delta = *flag;
        }
        const Json *url = jsonMember(value, "url");
        const Json *volume = jsonMember(value, "volume");
        if (volume && !volume->is_number())
            throw FormatError(QStringLiteral("volume must be 0-100"));
        if (!url) {
            if (volume) {
                // Added in 64 bits so that a huge delta cannot overflow before the limit applies.
                // With a stored volume of 60, a delta of -20 gives 40 and a delta of 70 gives 130,
                // which becomes 100.
                const qint64 wanted = qint64(integerPart(*volume)) + (delta ? _config->bgmVolume : 0);
                const int level = int(std::clamp<qint64>(wanted, 0, 100));
                saves.push_back(_config->saveBgmVolume(level));
                // The player changes at once, while the reply waits until the setting is saved.
                _bgm->setVolume(level);
            }
            const Json *seek = jsonMember(value, "seek");
            if (seek && !seek->is_number())
                throw FormatError(QStringLiteral("seek must be a number"));
            if (seek)
                _bgm->seek(delta, seek->get<double>());
            // An object that names no url, volume or seek asks for nothing and is refused.
            if (!volume && !seek)
                throw FormatError(QStringLiteral("bgm requires url or operation"));
            _guardOrder(mid, _answerOnceSaved(mid, std::move(saves), Json{{"ret", "ok"}}));
            return;
        }
        if (!url->is_string() || url->get_ref<const std::string &>().empty())
            throw FormatError(QStringLiteral("url must be a non-empty string"));
        const Json *repeat = jsonMember(value, "repeat");
        if (repeat && !repeat->is_number())
            throw FormatError(QStringLiteral("repeat must be a number"));
        const int plays = repeat ? integerPart(*repeat) : 1;
        // Here the volume goes along with the item and is not stored; without one the player gets
        // an empty optional rather than a number.
        const bool queued =
            _bgm->play(qstr(*url), tagOf(mid), plays, volume ? std::optional<int>(integerPart(*volume)) : std::nullopt);
        _reply(mid, queued ? Json{{"ret", "ok"}} : Json{{"ret", "error"}, {"msg", "queue full"}});
        _log(kApp, QStringLiteral("bgm url repeat=%1 mid=%2 %3").arg(plays).arg(mid, queued ? "ok" : "queue full"));
    } catch (const FormatError &failure) {
        _replyError(mid, failure.message());
        _watchSaves(std::move(saves));
    }
}

// Counts the sounds playing in each area, since an area may report several starts before its first
// stop. Two starts and one stop leave 1, so the music stays lowered until the second stop.
void DeviceService::_onAreaAudioState(const QString &area, bool playing)
{
    // An empty setting turns ducking off, and the reports are then not counted either.
    if (_config->bgmDuck.isEmpty())
        return;
    // A stop without a start stays at 0 instead of going negative, which would swallow the next
    // start.
    const int count = std::clamp(_areaAudio.value(area, 0) + (playing ? 1 : -1), 0, 99);
    // Areas at zero are removed, because _applyDucking takes an empty map to mean that all is
    // quiet.
    if (count == 0)
        _areaAudio.remove(area);
    else
        _areaAudio[area] = count;
    const auto flag = [](bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); };
    _log(kApp, QStringLiteral("audio state area=") + area + QStringLiteral(" playing=") + flag(playing)
                   + QStringLiteral(" audible=") + flag(!_areaAudio.isEmpty()));
    _applyDucking();
}

void DeviceService::_forgetAreaAudio(const QString &area)
{
    // An area whose renderer went away plays nothing, whatever it last said.
    if (_areaAudio.remove(area) > 0)
        _applyDucking();
}

// Brings the music level in line with _areaAudio. Lowering is immediate; raising waits for
// duckRestoreMs, so a short gap between two sounds does not make the music jump.
void DeviceService::_applyDucking()
{
    // A pending restore is cancelled first; otherwise it could bring the music back to full while
    // an area is playing again.
    if (_duckTimer) {
        _duckTimer->stop();
        _duckTimer->deleteLater();
        _duckTimer = nullptr;
    }
    if (_areaAudio.isEmpty()) {
        _duckTimer = new QTimer(this);
        _duckTimer->setSingleShot(true);
        connect(_duckTimer, &QTimer::timeout, this, [this] { _bgm->setDuck(1.0); });
        _duckTimer->start(duckRestoreMs);
        return;
    }
    // Maps the setting to a volume factor: "20" gives 0.2, "pause" gives 0.0, and an unknown value
    // keeps 1.0, which means no lowering.
    const QString duck = _config->bgmDuck;
    double factor = 1.0;
    if (duck == QLatin1String("10"))
        factor = 0.1;
    else if (duck == QLatin1String("20"))
        factor = 0.2;
    else if (duck == QLatin1String("30"))
        factor = 0.3;
    else if (duck == QLatin1String("pause"))
        factor = 0.0;
    _bgm->setDuck(factor);
}
