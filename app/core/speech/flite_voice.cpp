/*
 * Turns a text into a WAV file with flite, which is opened at run time, so the program starts
 * without it. The first synthesis opens both libraries, registers the voice and resolves the
 * functions; later calls reuse them. The text is cut into pieces, the waves made from them are
 * joined onto the first one, and the result is written to the speech folder. One lock covers
 * binding and synthesis, because all calls share the voice and its features.
 */
#include "core/speech/flite_voice.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/failure.h"
#include "base/run_log.h"
#include "core/speech/sherpa_engine.h"

namespace {

// The leading members of the library's voice and wave structures, laid out as it lays them out.
struct Features;
// The library allocates these and they are handled here by pointer, so further members need no
// declaration, but the order and types of those listed must match the library's.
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
using ConcatWaveFn = WaveHead *(*)(WaveHead *, const WaveHead *);
using SetFloatFn = void (*)(Features *, const char *, float);

// The release function is known only once the library is open, so the deleter carries its pointer.
// A unique_ptr skips the deleter when it holds null.
struct WaveRelease {
    DeleteWaveFn deleteWave;
    void operator()(WaveHead *wave) const { deleteWave(wave); }
};
using OwnedWave = std::unique_ptr<WaveHead, WaveRelease>;

// The library and the voice it speaks with (American English, 16 kHz).
constexpr const char *kLibrary = "libflite.so.1";
constexpr const char *kVoiceLibrary = "libflite_cmu_us_kal16.so.1";
constexpr const char *kRegister = "register_cmu_us_kal16";
// The voice's time grows faster than the length of what it is given at once (a word of 800 letters
// takes a hundred times one of 80), so a text goes in pieces of this size.
constexpr int kPieceChars = 200;

void *open(const char *name)
{
    // RTLD_GLOBAL: the voice library resolves the library's functions through it.
    void *handle = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
    if (!handle)
        throw Failure(QStringLiteral("flite not found: ") + QString::fromLocal8Bit(dlerror()));
    // The handle is not closed, because functions resolved from it are called for as long as the
    // process runs.
    return handle;
}

// Nothing checks that Fn matches the C function behind the name; a wrong type shows up only when
// the pointer is called.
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
    ConcatWaveFn concatWave;
    SetFloatFn setFloat;
};

FliteVoice &FliteVoice::instance()
{
    static FliteVoice voice;
    return voice;
}

void FliteVoice::_bind()
{
    // _voice is assigned last, so a bind that failed halfway leaves it null and the next synthesis
    // starts over.
    if (_voice)
        return;
    void *library = open(kLibrary);
    void *voiceLibrary = open(kVoiceLibrary);
    symbol<InitFn>(library, "flite_init")();
    VoiceHead *voice = symbol<RegisterFn>(voiceLibrary, kRegister)(nullptr);
    // The features are needed as well as the voice, since the speed is set through them.
    if (!voice || !voice->features)
        throw Failure(QStringLiteral("flite voice could not be registered"));
    _voice = new Voice{voice,
                       symbol<TextToWaveFn>(library, "flite_text_to_wave"),
                       symbol<SaveRiffFn>(library, "cst_wave_save_riff"),
                       symbol<DeleteWaveFn>(library, "delete_wave"),
                       symbol<ConcatWaveFn>(library, "concat_wave"),
                       symbol<SetFloatFn>(library, "feat_set_float")};
    RunLog::writeDev(QStringLiteral("[TTS] flite voice ready"));
}

// With maxChars 10, "Hi there. Bye now" gives "Hi there." and "Bye now": the window ends after the
// space, the search back finds the full stop at index 8 and cuts at 9. maxChars must be at least
// 1, or start would not advance.
QStringList FliteVoice::pieces(const QString &text, int maxChars)
{
    QStringList found;
    qsizetype start = 0;
    while (start < text.size()) {
        while (start < text.size() && text[start].isSpace())
            ++start;
        qsizetype end = std::min(text.size(), start + maxChars);
        if (end < text.size()) {
            qsizetype cut = -1;
            // Searching backwards keeps the piece as long as possible. A sentence mark wins even
            // over a later space, because the second search runs only when this one found nothing.
            for (qsizetype i = end - 1; i > start && cut < 0; --i)
                if (QStringView(u".!?;\n。！？；").contains(text[i]))
                    cut = i + 1;
            for (qsizetype i = end - 1; i > start && cut < 0; --i)
                if (text[i].isSpace())
                    cut = i + 1;
            if (cut > start)
                end = cut;
        }
        const QString piece = text.mid(start, end - start).trimmed();
        if (!piece.isEmpty())
            found << piece;
        start = end;
    }
    return found;
}

QString FliteVoice::synthesize(const QString &text, double speed, const std::atomic<bool> &cancelled)
{
    // The voice and its features are shared by every call.
    static std::mutex busy;
    // Taken before binding and held until the file is written, so no other call can change the
    // stretch between setting it and using it.
    const std::lock_guard<std::mutex> lock(busy);
    _bind();
    // The voice stretches its durations: twice the speed is half the length.
    _voice->setFloat(_voice->voice->features, "duration_stretch", float(1.0 / std::clamp(speed, 0.5, 2.0)));
    const WaveRelease release{_voice->deleteWave};
    OwnedWave whole(nullptr, release);
    for (const QString &piece : pieces(text, kPieceChars)) {
        // A cancel waits for the piece in progress, and one set during the last piece no longer
        // stops the call.
        if (cancelled)
            throw Failure(QStringLiteral("cancelled"));
        const QByteArray utf8 = piece.toUtf8();
        OwnedWave part(_voice->textToWave(utf8.constData(), _voice->voice), release);
        // A piece without samples is skipped, so it does not fail the rest of the text.
        if (!part || part->numSamples <= 0)
            continue;
        // concat_wave extends its first argument in place, so its result is not needed, and part
        // is released at the end of the round.
        if (!whole)
            whole = std::move(part);
        else
            _voice->concatWave(whole.get(), part.get());
    }
    if (!whole)
        throw Failure(QStringLiteral("empty audio"));
    const QString dir = SherpaEngine::speechDir();
    QDir().mkpath(dir);
    const QString path =
        dir + QStringLiteral("/flite_") + QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral(".wav");
    // Zero means success here. The caller learns the path only on success, so a partly written
    // file has to be removed now.
    if (_voice->saveRiff(whole.get(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(path);
        throw Failure(QStringLiteral("cannot write ") + path);
    }
    return path;
}
