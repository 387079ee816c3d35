// The speech queue without any audio output (no sound server): both engines report their items as
// failed, never as spoken; the queue's limits and clamps, stop, clear, pause and resume, and the
// completion watchdog (with an engine of the test's own that never reports an end). What the engines
// sound like is heard in heard_sound_test.
#define GP_TEST_QT_APP QApplication
#include <QApplication>
#include <QDir>
#include <QPointer>

#include <map>

#include "base/run_log.h"
#include "core/speech/flite_voice.h"
#include "core/speech/sherpa_engine.h"
#include "core/speech/tts.h"
#include "qt_test_support.h"
#include "sound_support.h"

using namespace gp::test;

namespace {

// An engine that starts speaking and never says it finished (a lost completion).
class SilentBackend : public SpeechBackend {
public:
    using SpeechBackend::SpeechBackend;
    // Being ready at once lets the queue go straight on to speak().
    QCoro::Task<bool> ready() override { co_return true; }
    // Returns without calling onDone, so an item ends only through the watchdog, a stop or clear,
    // or a test that calls onDone itself.
    QCoro::Task<> speak(SpeechItem item) override
    {
        spoken << item.text;
        co_return;
    }
    void pause() override { ++pauses; }
    // An empty entry in the list means that resume came without an item to play again.
    void resume(const std::optional<SpeechItem> &item) override { resumed << (item ? item->text : QString()); }
    void stop() override { ++stops; }
    QStringList spoken;
    QStringList resumed;
    int pauses = 0;
    int stops = 0;
};

// Runs one queue and turns its three callbacks into lines of text in events, so that a test can
// compare the whole order of reports with one list. The reports come from the event loop, so a
// test has to wait before it compares.
class SpeechQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests look for lines in the log, so it starts afresh for each of them.
        RunLog::reset();
        RunLog::init();
        tts.onStart = [this](const std::optional<QString> &tag) {
            // An item without a tag is written as "-", which keeps it visible in the list: "start
            // -".
            events << QStringLiteral("start ") + tag.value_or("-");
        };
        tts.onDone = [this](const std::optional<QString> &tag) {
            events << QStringLiteral("done ") + tag.value_or("-");
        };
        tts.onFailed = [this](const std::optional<QString> &tag, const QString &reason) {
            events << QStringLiteral("failed ") + tag.value_or("-") + QStringLiteral(": ") + reason;
        };
    }
    void TearDown() override { RunLog::reset(); }

    // Call this before the queue first needs an engine. The factory ignores the kind it is asked
    // for and hands out this one object each time, so it suits tests that stay on one engine. The
    // object belongs to tts as its parent, and the returned pointer is only for looking at the
    // counters.
    SilentBackend *useSilentEngine()
    {
        auto *backend = new SilentBackend(&tts);
        tts.makeBackend = [backend](const QString &, QObject *) { return backend; };
        return backend;
    }
    bool idle() const { return !tts.busy(); }

    TempHome home;
    Tts tts;
    QStringList events;
};

TEST_F(SpeechQueueTest, WithoutAnAudioOutputEachEngineReportsItsItemsFailed)
{
    for (const QString engine : {QString(), QStringLiteral("system"), QStringLiteral("other")}) {
        tts.engine = engine;
        EXPECT_TRUE(runTask(tts.ready()));
        // The kind repeats the name that was set, even an unknown one such as "other"; only the
        // empty name is turned into "system".
        EXPECT_EQ(tts.backendKind(), engine.isEmpty() ? QStringLiteral("system") : engine)
            << "every name but sherpa speaks through the system engine";
    }
    // Without a model the offline engine would fail with "engine not ready" before it came to the
    // audio output, which is the failure wanted here.
    ASSERT_TRUE(installTinyModel(SherpaEngine::modelDir()));
    for (const QString engine : {QStringLiteral("system"), QStringLiteral("sherpa")}) {
        SCOPED_TRACE(engine.toStdString());
        events.clear();
        tts.engine = engine;
        // Three plays are asked for, yet the list below holds one start and one failure for m1.
        ASSERT_TRUE(tts.speak(QStringLiteral("hello world"), QStringLiteral("en"), 50, QStringLiteral("m1"), 3, 1.0));
        ASSERT_TRUE(tts.speak(QStringLiteral("speak test"), QStringLiteral("EN"), 50, std::nullopt, 1, 1.0));
        // speak() only queues the item. A caller can therefore add several items before the first
        // callback runs.
        EXPECT_TRUE(events.isEmpty()) << "the queue starts on the next turn of the loop";
        ASSERT_TRUE(waitUntil([&] { return idle(); }, 60000)) << events.join(u',').toStdString();
        EXPECT_EQ(events, (QStringList{"start m1", "failed m1: Exception: no audio output", "start -",
                                       "failed -: Exception: no audio output"}))
            << "a failed item's further repeats are not tried";
    }
}

TEST_F(SpeechQueueTest, LimitsAndClamps)
{
    SilentBackend *engine = useSilentEngine();
    // The event loop does not run between these calls, so no item leaves the queue and the count
    // reaches the limit exactly.
    for (int i = 0; i < Tts::kQueueLimit; ++i)
        ASSERT_TRUE(tts.speak(QStringLiteral("t%1").arg(i), QStringLiteral("en"), 50, std::nullopt, 1, 1.0));
    EXPECT_FALSE(tts.speak(QStringLiteral("21st"), QStringLiteral("en"), 50, std::nullopt, 1, 1.0));
    EXPECT_FALSE(tts.speak(QString(), QStringLiteral("en"), 50, std::nullopt, 1, 1.0));
    EXPECT_EQ(tts.queued(), Tts::kQueueLimit);
    // Empties the full queue before its first item is spoken, so the counts further down start
    // from zero.
    tts.clear();

    // The time allowed grows with the length of the text: 10 characters get 6.5 seconds and 400
    // characters get two minutes.
    EXPECT_EQ(tts.watchdogMsFor(QString(10, u'x')), 6500);
    EXPECT_EQ(tts.watchdogMsFor(QString(400, u'x')), 120000);
    // A bare language code is given a region whatever its case, while a code that already has a
    // region is kept.
    EXPECT_EQ(SystemBackend::normalizeLang(QStringLiteral("ZH")), QStringLiteral("zh-CN"));
    EXPECT_EQ(SystemBackend::normalizeLang(QStringLiteral("en")), QStringLiteral("en-US"));
    EXPECT_EQ(SystemBackend::normalizeLang(QStringLiteral("de-DE")), QStringLiteral("de-DE"));

    // Repeat 0 plays once and 150 plays 99 times: counted through the watchdog of a silent engine.
    tts.watchdogBaseMs = 1;
    // The limit is now 1 ms whatever the text, so 100 plays fit easily into the 20 seconds allowed
    // below.
    tts.watchdogPerCharMs = 0;
    ASSERT_TRUE(tts.speak(QStringLiteral("a"), QStringLiteral("en"), 50, QStringLiteral("zero"), 0, 3.0));
    ASSERT_TRUE(tts.speak(QStringLiteral("b"), QStringLiteral("en"), 50, QStringLiteral("many"), 150, 0.1));
    ASSERT_TRUE(waitUntil([&] { return idle(); }, 20000));
    EXPECT_EQ(events.count(QStringLiteral("start zero")), 1);
    // Each repeat reports its own start, which is what makes the plays countable: 1 for "zero" and
    // 99 for "many" give the 100 spoken texts.
    EXPECT_EQ(events.count(QStringLiteral("start many")), 99);
    EXPECT_EQ(engine->spoken.size(), 100);
    EXPECT_TRUE(devLogHas(QStringLiteral("[TTS] completion watchdog fired")));
}

TEST_F(SpeechQueueTest, StopSkipsToTheNextItemAndClearReportsNothing)
{
    SilentBackend *engine = useSilentEngine();
    for (const char *text : {"first", "second", "third"})
        tts.speak(QString::fromLatin1(text), QStringLiteral("en"), 50, QString::fromLatin1(text), 1, 1.0);
    // The first item has to be with the engine before the pause, or there would be no play to
    // hold.
    ASSERT_TRUE(waitUntil([&] { return engine->spoken.size() == 1; }));
    tts.pause();
    tts.stop(); // the first, paused: removed without its end report
    ASSERT_TRUE(waitUntil([&] { return engine->spoken.size() == 2; }));
    EXPECT_FALSE(tts.paused()) << "the next item is spoken, so the queue is not marked paused";
    tts.stop(); // the second
    ASSERT_TRUE(waitUntil([&] { return engine->spoken.size() == 3; }));
    EXPECT_EQ(engine->spoken, (QStringList{"first", "second", "third"}));
    // The third item is still being spoken and the fourth is waiting, so the clear meets both
    // kinds.
    tts.speak(QStringLiteral("fourth"), QStringLiteral("en"), 50, QStringLiteral("fourth"), 1, 1.0);
    tts.clear();
    EXPECT_TRUE(idle());
    EXPECT_EQ(tts.queued(), 0);
    // Gives a late report or a late start time to show up before the list is compared.
    processEventsFor(100);
    EXPECT_EQ(events, (QStringList{"start first", "start second", "start third"})) << "no item got an end report";
}

TEST_F(SpeechQueueTest, ResumeGuardsThePlayAgainSoALostCompletionCannotStall)
{
    SilentBackend *engine = useSilentEngine();
    tts.watchdogBaseMs = 300;
    tts.watchdogPerCharMs = 0;
    tts.speak(QStringLiteral("held"), QStringLiteral("en"), 50, QStringLiteral("m"), 1, 1.0);
    ASSERT_TRUE(waitUntil([&] { return engine->spoken.size() == 1; }));
    tts.pause();
    // The pause of 500 ms is longer than the 300 ms of the watchdog, so a watchdog that kept
    // running would have ended the item by now.
    processEventsFor(500);
    EXPECT_TRUE(tts.busy()) << "a paused item waits however long the pause lasts";
    tts.resume();
    // The engine gets the item again with the resume, so it is able to play it from its text.
    EXPECT_EQ(engine->resumed, QStringList{"held"});
    ASSERT_TRUE(waitUntil([&] { return idle(); }, 3000)) << "the resumed play ended by its watchdog";
    // An end brought about by the watchdog is reported as done, not as failed, and the resumed
    // play adds no second start.
    EXPECT_EQ(events, (QStringList{"start m", "done m"}));
}

// The system voice writes speech that sox measures: as long as the text at the normal speed, shorter
// at twice the speed.
TEST_F(SpeechQueueTest, TheSystemVoiceSynthesisesAtTheItemsSpeed)
{
    const QString text = QStringLiteral("The screen reads this sentence out loud.");
    const std::atomic<bool> going{false};
    const QString normal = FliteVoice::instance().synthesize(text, 1.0, going);
    const QString fast = FliteVoice::instance().synthesize(text, 3.0, going);
    // synthesize() returns the path of a sound file, which is measured here and removed by the
    // test at the end.
    const SoundFigures figures = soundFigures(normal);
    EXPECT_GT(figures.seconds, 1.0);
    EXPECT_GT(figures.rms, 0.01) << "not silence";
    // The allowance is a tenth of the normal length: if that were 3 seconds, the fast one would
    // have to last between 1.2 and 1.8 seconds.
    EXPECT_NEAR(soundFigures(fast).seconds, figures.seconds / 2, figures.seconds * 0.1)
        << "3.0 is spoken at the top speed, 2.0";
    QFile::remove(normal);
    QFile::remove(fast);
}

// A text goes to the voice in pieces under the limit, cut where a reader pauses, and none of it is lost.
TEST_F(SpeechQueueTest, TheSystemVoiceTakesALongTextInPieces)
{
    // With a limit of 10, the first text is cut after "One." although "One. Two" would fit too, so
    // the end of a sentence goes before a space. "Two three four." has 15 characters and is cut at
    // its last space within the limit, after "Two three".
    const struct {
        QString text;
        QStringList pieces;
    } cases[] = {
        {QStringLiteral("One. Two three four."), {"One.", "Two three", "four."}},
        {QStringLiteral("short"), {"short"}},
        {QStringLiteral("abcdefghijk"), {"abcdefghij", "k"}},
        {QStringLiteral("ab cd\nefghij"), {"ab cd", "efghij"}},
    };
    // The other cases: a text within the limit stays whole, 11 letters without a pause are cut
    // hard after the tenth, and a line break is a place to cut. The space or line break at a cut
    // belongs to neither piece.
    for (const auto &c : cases)
        EXPECT_EQ(FliteVoice::pieces(c.text, 10), c.pieces) << c.text.toStdString();
}

// A long text is synthesised off the loop: a stop while it is under way gives it up at once, and the
// next item follows without waiting for it.
TEST_F(SpeechQueueTest, AStopGivesUpALongTextStillBeingSynthesised)
{
    tts.engine = QStringLiteral("system");
    // The 8000 letters make the synthesis long enough to be still under way when the stop comes.
    ASSERT_TRUE(tts.speak(QString(8000, u'a'), QStringLiteral("en"), 50, QStringLiteral("long"), 1, 1.0));
    ASSERT_TRUE(tts.speak(QStringLiteral("hello world"), QStringLiteral("en"), 50, QStringLiteral("next"), 1, 1.0));
    // The start is reported before the sound is finished, so the first event marks a moment within
    // the synthesis.
    ASSERT_TRUE(waitUntil([&] { return !events.isEmpty(); }, 60000));
    tts.stop();
    ASSERT_TRUE(waitUntil([&] { return idle(); }, 60000)) << events.join(u',').toStdString();
    // The stopped item has no end report. The failure of "next" shows that it got as far as the
    // audio output.
    EXPECT_EQ(events, (QStringList{"start long", "start next", "failed next: Exception: no audio output"}))
        << "the long text is never played";
}

// Another engine choice takes effect at the next play: the item being spoken goes on on its engine,
// whose end is what ends it, and a name that selects the same engine keeps the engine.
TEST_F(SpeechQueueTest, ChangingTheEngineKeepsTheItemBeingSpoken)
{
    // A QPointer turns null when its engine is deleted, so the test can ask whether an engine
    // still lives without touching freed memory.
    std::map<QString, QPointer<SilentBackend>> made;
    QStringList kinds;
    tts.makeBackend = [&](const QString &kind, QObject *parent) {
        kinds << kind;
        auto *backend = new SilentBackend(parent);
        made[kind] = backend;
        return backend;
    };
    tts.engine = QStringLiteral("system");
    tts.speak(QStringLiteral("first"), QStringLiteral("en"), 50, QStringLiteral("first"), 1, 1.0);
    tts.speak(QStringLiteral("second"), QStringLiteral("en"), 50, QStringLiteral("second"), 1, 1.0);
    // Looking up a kind that was not made yet inserts a null pointer, hence the check before the
    // engine is used.
    ASSERT_TRUE(waitUntil([&] { return made["system"] && made["system"]->spoken.size() == 1; }));
    const QPointer<SilentBackend> speaking = made["system"];

    tts.engine = QStringLiteral("other");
    EXPECT_TRUE(runTask(tts.ready()));
    EXPECT_EQ(kinds, QStringList{"system"}) << "another name of the system engine makes no new engine";
    tts.engine = QStringLiteral("sherpa");
    // Asking for readiness makes the queue take up the new choice while the first item is still
    // being spoken, the moment at which the old engine could be lost.
    runTask(tts.ready());
    // What the event loop would delete meanwhile.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(speaking) << "the engine of the item being spoken was deleted";
    EXPECT_EQ(speaking->stops, 0);
    tts.pause();
    EXPECT_EQ(speaking->pauses, 1) << "pause reaches the engine that speaks";

    tts.resume();
    // The test reports the end in place of the engine. The queue has to accept it from the old
    // engine although another one is chosen by now.
    speaking->onDone();
    ASSERT_TRUE(waitUntil([&] { return made["sherpa"] && made["sherpa"]->spoken == QStringList{"second"}; }));
    EXPECT_EQ(events, (QStringList{"start first", "done first", "start second"}));
    // The deletion may need another turn of the event loop, so it is waited for.
    EXPECT_TRUE(waitUntil([&] { return !speaking; })) << "the old engine goes once its item ended";
}

TEST_F(SpeechQueueTest, WithoutItsModelTheOfflineEngineDrainsTheQueueAsFailed)
{
    tts.engine = QStringLiteral("sherpa");
    // No model is installed in this test, so the engine reports that it is not ready.
    EXPECT_FALSE(runTask(tts.ready()));
    // Two plays are asked for, but a drained item is reported once.
    tts.speak(QStringLiteral("hello"), QStringLiteral("en"), 50, QStringLiteral("a"), 2, 1.0);
    tts.speak(QStringLiteral("world"), QStringLiteral("en"), 50, QStringLiteral("b"), 1, 1.0);
    ASSERT_TRUE(waitUntil([&] { return idle(); }));
    EXPECT_EQ(events, (QStringList{"failed a: engine not ready", "failed b: engine not ready"}))
        << "drained items end without a start";
    EXPECT_TRUE(devLogHas(QStringLiteral("[TTS] no engine ready, drop item")));
}

} // namespace

GP_SOUND_TEST_MAIN
