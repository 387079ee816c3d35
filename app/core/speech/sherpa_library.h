#pragma once
// The offline speech library (sherpa-onnx's C interface), opened at run time with dlopen on first use.
// Only the few functions and structures the offline engine calls are declared here, laid out as the
// library's C interface lays them out; the model families we never configure are kept as zeroed
// blocks of their size.
#include <QString>
#include <QStringList>

#include <cstdint>

namespace sherpa {

struct VitsModelConfig {
    const char *model;
    const char *lexicon;
    const char *tokens;
    const char *dataDir;
    float noiseScale;
    float noiseScaleW;
    float lengthScale;
    const char *dictDir;
};

struct ModelConfig {
    VitsModelConfig vits;
    int32_t numThreads;
    int32_t debug;
    const char *provider;
    // The other model families (matcha, kokoro, kitten, zipvoice, pocket, supertonic), left empty.
    unsigned char otherFamilies[0x1a8 - 0x48];
};

struct TtsConfig {
    ModelConfig model;
    const char *ruleFsts;
    int32_t maxNumSentences;
    const char *ruleFars;
    float silenceScale;
};

struct GeneratedAudio {
    const float *samples;
    int32_t n;
    int32_t sampleRate;
};

struct OfflineTts;

static_assert(sizeof(ModelConfig) == 0x1a8, "the library reads the rule files right after the model families");
static_assert(sizeof(TtsConfig) == 0x1c8);

} // namespace sherpa

// The library's functions, bound once per process.
class SherpaLibrary {
public:
    using CreateFn = const sherpa::OfflineTts *(*)(const sherpa::TtsConfig *);
    using DestroyFn = void (*)(const sherpa::OfflineTts *);
    using GenerateFn = const sherpa::GeneratedAudio *(*)(const sherpa::OfflineTts *, const char *, int32_t, float);
    using DestroyAudioFn = void (*)(const sherpa::GeneratedAudio *);
    using WriteWaveFn = int32_t (*)(const float *, int32_t, int32_t, const char *);

    CreateFn create = nullptr;
    DestroyFn destroy = nullptr;
    GenerateFn generate = nullptr;
    DestroyAudioFn destroyAudio = nullptr;
    WriteWaveFn writeWave = nullptr;

    // Opens the library and binds its functions; a failure names what was missing. Later calls return
    // the bound library.
    static const SherpaLibrary &bind();
    // Where the library is looked for, in order: $GP_SHERPA_LIBRARY, the library folder the build
    // installed (scripts/setup), then the name alone for the system's loader.
    static QStringList candidates();
    // The library's file name.
    static const char *fileName();
};
