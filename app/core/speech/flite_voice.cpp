#include "core/speech/flite_voice.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <dlfcn.h>

#include <algorithm>

#include "base/failure.h"
#include "base/run_log.h"
#include "core/speech/sherpa_engine.h"

namespace {

// The leading members of the library's voice and wave structures, laid out as it lays them out.
struct Features;
struct VoiceHead {
    const char *name;
    Features *features;
};
struct WaveHead {
    const char *type;
    int sampleRate;
    int numSamples;
    int numChannels;
    short *samples;
};

using InitFn = int (*)();
using RegisterFn = VoiceHead *(*)(const char *);
using TextToWaveFn = WaveHead *(*)(const char *, VoiceHead *);
using SaveRiffFn = int (*)(WaveHead *, const char *);
using DeleteWaveFn = void (*)(WaveHead *);
using SetFloatFn = void (*)(Features *, const char *, float);

// The library and the voice it speaks with (American English, 16 kHz).
constexpr const char *kLibrary = "libflite.so.1";
constexpr const char *kVoiceLibrary = "libflite_cmu_us_kal16.so.1";
constexpr const char *kRegister = "register_cmu_us_kal16";

void *open(const char *name)
{
    // RTLD_GLOBAL: the voice library resolves the library's functions through it.
    void *handle = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
    if (!handle)
        throw Failure(QStringLiteral("flite not found: ") + QString::fromLocal8Bit(dlerror()));
    return handle;
}

template <typename Fn>
Fn symbol(void *handle, const char *name)
{
    void *found = dlsym(handle, name);
    if (!found)
        throw Failure(QStringLiteral("flite lacks ") + QLatin1String(name));
    return reinterpret_cast<Fn>(found);
}

} // namespace

struct FliteVoice::Voice {
    VoiceHead *voice;
    TextToWaveFn textToWave;
    SaveRiffFn saveRiff;
    DeleteWaveFn deleteWave;
    SetFloatFn setFloat;
};

FliteVoice &FliteVoice::instance()
{
    static FliteVoice voice;
    return voice;
}

void FliteVoice::_bind()
{
    if (_voice)
        return;
    void *library = open(kLibrary);
    void *voiceLibrary = open(kVoiceLibrary);
    symbol<InitFn>(library, "flite_init")();
    VoiceHead *voice = symbol<RegisterFn>(voiceLibrary, kRegister)(nullptr);
    if (!voice || !voice->features)
        throw Failure(QStringLiteral("flite voice could not be registered"));
    _voice = new Voice{voice, symbol<TextToWaveFn>(library, "flite_text_to_wave"),
                       symbol<SaveRiffFn>(library, "cst_wave_save_riff"), symbol<DeleteWaveFn>(library, "delete_wave"),
                       symbol<SetFloatFn>(library, "feat_set_float")};
    RunLog::writeDev(QStringLiteral("[TTS] flite voice ready"));
}

QString FliteVoice::synthesize(const QString &text, double speed)
{
    _bind();
    // The voice stretches its durations: twice the speed is half the length.
    _voice->setFloat(_voice->voice->features, "duration_stretch", float(1.0 / std::clamp(speed, 0.5, 2.0)));
    const QByteArray utf8 = text.toUtf8();
    WaveHead *wave = _voice->textToWave(utf8.constData(), _voice->voice);
    if (!wave || wave->numSamples <= 0) {
        if (wave)
            _voice->deleteWave(wave);
        throw Failure(QStringLiteral("empty audio"));
    }
    const QString dir = SherpaEngine::speechDir();
    QDir().mkpath(dir);
    const QString path =
        dir + QStringLiteral("/flite_") + QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral(".wav");
    const int saved = _voice->saveRiff(wave, QFile::encodeName(path).constData());
    _voice->deleteWave(wave);
    if (saved != 0) {
        QFile::remove(path);
        throw Failure(QStringLiteral("cannot write ") + path);
    }
    return path;
}
