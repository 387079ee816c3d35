// What the speech queue and the background music really play, heard on the program's own sound
// server (a null sink whose monitor is recorded): both speech engines are heard while they speak and
// not after, pause, resume and stop of the offline engine do what they say, and the music is heard,
// ducked to a fraction of its level, silent while paused and back after it.
#define GP_TEST_QT_APP QApplication
#include <QApplication>
#include <QDir>

#include "base/run_log.h"
#include "core/content/local_server.h"
#include "core/content/media_cache.h"
#include "core/music/bgm.h"
#include "core/speech/sherpa_engine.h"
#include "core/speech/speech_backends.h"
#include "core/speech/tts.h"
#include "port_blocks.h"
#include "qt_test_support.h"
#include "sound_support.h"

using namespace gp::test;

namespace {

// Speech and music are loud enough to be heard; a null sink adds no noise, so silence is none at all.
constexpr double kHeard = 0.01;
constexpr double kSilent = 0.001;

class HeardSoundTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RunLog::reset();
        RunLog::init();
        ASSERT_NE(SoundServer::current(), nullptr);
        sink = std::make_unique<SinkRecorder>(*SoundServer::current());
        ASSERT_TRUE(sink->waitQuiet(kSilent)) << "the sink plays before the test does";
        tts.onStart = [this](const std::optional<QString> &tag) { events << "start " + tag.value_or("-"); };
        tts.onDone = [this](const std::optional<QString> &tag) { events << "done " + tag.value_or("-"); };
        tts.onFailed = [this](const std::optional<QString> &tag, const QString &reason) {
            events << "failed " + tag.value_or("-") + ": " + reason;
        };
    }
    void TearDown() override
    {
        tts.clear();
        RunLog::reset();
    }

    TempHome home;
    std::unique_ptr<SinkRecorder> sink;
    Tts tts;
    QStringList events;
};

// Short texts one after another, repeated: each is heard, and each play ends before the next begins.
TEST_F(HeardSoundTest, BothSpeechEnginesAreHeardWhileTheySpeak)
{
    ASSERT_TRUE(installTinyModel(SherpaEngine::modelDir()));
    SherpaBackend::deleteAfterMs = 300;
    // Short texts (the second engine's from words the tiny model has sounds for).
    const struct {
        const char *engine;
        const char *first;
        const char *second;
    } cases[] = {{"system", "one", "two"}, {"sherpa", "hello world", "speak test"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.engine);
        events.clear();
        tts.engine = QLatin1String(c.engine);
        tts.speak(QLatin1String(c.first), QStringLiteral("en"), 100, QStringLiteral("t"), 2, 1.0);
        tts.speak(QLatin1String(c.second), QStringLiteral("en"), 100, QStringLiteral("u"), 1, 1.0);
        // The first play follows the model's load and a synthesis, both slow under a sanitizer.
        EXPECT_TRUE(sink->waitLoud(kHeard, 60000)) << "nothing heard; level " << sink->level();
        ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("start u")); }, 60000))
            << events.join(u',').toStdString();
        EXPECT_TRUE(sink->waitLoud(kHeard)) << "the last item is not heard";
        ASSERT_TRUE(waitUntil([&] { return !tts.busy(); }, 60000));
        EXPECT_EQ(events, (QStringList{"start t", "start t", "done t", "start u", "done u"}));
        EXPECT_TRUE(sink->waitQuiet(kSilent, 1000)) << "still heard after the last end";
    }
    EXPECT_TRUE(waitUntil([&] {
        return QDir(SherpaEngine::speechDir()).entryList({QStringLiteral("*.wav")}).isEmpty();
    })) << "the synthesised files are deleted after use";
    SherpaBackend::deleteAfterMs = 2000;
}

TEST_F(HeardSoundTest, PauseSilencesResumeGoesOnAndStopMovesToTheNextItem)
{
    ASSERT_TRUE(installTinyModel(SherpaEngine::modelDir()));
    tts.engine = QStringLiteral("sherpa");
    // The tiny model speaks a tenth of a second per sound: some twenty seconds.
    tts.speak(QStringLiteral("hello world glimmer screen ").repeated(8), QStringLiteral("en"), 100,
              QStringLiteral("long"), 1, 1.0);
    tts.speak(QStringLiteral("speak test"), QStringLiteral("en"), 100, QStringLiteral("next"), 1, 1.0);
    ASSERT_TRUE(sink->waitLoud(kHeard)) << "nothing heard";
    tts.pause();
    EXPECT_TRUE(sink->waitQuiet(kSilent)) << "heard while paused";
    tts.resume();
    EXPECT_TRUE(sink->waitLoud(kHeard)) << "silent after resume";
    tts.stop();
    ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("start next")); }, 30000));
    EXPECT_TRUE(sink->waitLoud(kHeard)) << "the next item is not heard";
    ASSERT_TRUE(waitUntil([&] { return !tts.busy(); }, 60000));
    EXPECT_EQ(events, (QStringList{"start long", "start next", "done next"})) << "the stopped item ends unreported";
    EXPECT_TRUE(sink->waitQuiet(kSilent));
}

TEST_F(HeardSoundTest, MusicIsHeardDuckedPausedAndBack)
{
    MediaCache::reset();
    startLocalServer();
    const ToneSource origin;
    Bgm bgm;
    bgm.setVolume(100);
    ASSERT_TRUE(bgm.play(origin.url(), QStringLiteral("m"), 0, std::nullopt));
    const double full = sink->steadyLevel(0.05, 1.0, 30000);
    ASSERT_GT(full, 0) << "the music is not heard; level " << sink->level();

    bgm.setDuck(0.2);
    const double ducked = sink->steadyLevel(kHeard, full * 0.6);
    EXPECT_NEAR(ducked, full * 0.2, full * 0.05) << "not ducked to a fifth of " << full;
    bgm.pause();
    EXPECT_TRUE(sink->waitQuiet(kSilent)) << "heard while paused";
    bgm.setDuck(1);
    bgm.resume();
    EXPECT_NEAR(sink->steadyLevel(full * 0.6), full, full * 0.1) << "not back to its level";
    bgm.clear();
    EXPECT_TRUE(sink->waitQuiet(kSilent)) << "heard after clear";
    LocalServer::resetInstance();
    MediaCache::reset();
}

} // namespace

GP_HEARD_SOUND_TEST_MAIN
