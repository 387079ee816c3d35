// Speech and music orders on a service with real parts: every field check and its reply, the saved
// settings, progress reports under the order's mid, the offline engine speaking with the tiny model,
// and the music ducking while an area (a real line-protocol client) plays audio.
#define GP_TEST_QT_APP QApplication
#include <QApplication>
#include <QTcpSocket>

#include "core/content/local_server.h"
#include "core/content/media_cache.h"
#include "core/music/bgm.h"
#include "core/speech/sherpa_engine.h"
#include "core/speech/speech_backends.h"
#include "core/speech/tts.h"
#include "port_blocks.h"
#include "service_fixture.h"
#include "sound_support.h"

using namespace gp::test;

namespace {

// An area's renderer as the line server sees it: it says ready, then whatever the test sends.
class AreaClient {
public:
    // Identifies with the secret the line server issued for the area, as a renderer the Console started.
    AreaClient(IpcServer &server, const QString &area)
    {
        // The constructor blocks until the connection is up, so the ready event written next is
        // the first line the server reads from this client.
        _socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(server.port()));
        _socket.waitForConnected(5000);
        send(
            Json{{"event", "ready"}, {"name", area.toStdString()}, {"secret", server.issueSecret(area).toStdString()}});
    }
    void send(const Json &event)
    {
        // The newline ends the message. A compact dump escapes line breaks inside strings, so one
        // event can never be split into two lines.
        _socket.write(QByteArray::fromStdString(event.dump()) + '\n');
        _socket.flush();
    }
    void audible(bool playing) { send(Json{{"event", "audio_state"}, {"playing", playing}}); }
    void close() { _socket.disconnectFromHost(); }

private:
    QTcpSocket _socket;
};

// Sends orders to a running service with a device attached and two areas laid out, then reads back
// what was published on the order topic. Each order has a mid, and its reply and later progress
// reports carry the same one, so the helpers below pick one order's messages out of the stream.
class SoundOrdersTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        attachDevice();
        setLayout(twoAreas());
    }
    // The progress reports published under a mid, in order.
    std::vector<std::string> progressOf(const QString &mid) const
    {
        // The direct reply to an order has no progress field and is left out, so the size of this
        // list counts reports alone.
        std::vector<std::string> found;
        for (const Published &p : on(SysTopic::order))
            if (p.mid == mid && p.value.contains("progress"))
                found.push_back(p.value["progress"].get<std::string>());
        return found;
    }
    // Everything published under a mid, replies and reports, in order.
    std::vector<Json> allOf(const QString &mid) const
    {
        std::vector<Json> found;
        for (const Published &p : on(SysTopic::order))
            if (p.mid == mid)
                found.push_back(p.value);
        return found;
    }
    Tts &tts() { return internals.tts(); }
    Bgm &bgm() { return internals.bgm(); }
};

TEST_F(SoundOrdersTest, EveryFieldCheckAnswersItsMessage)
{
    struct Case {
        const char *name;
        Json order;
        Json reply;
    };
    const std::string longText(100 * 1024, 'a');
    // The cases run in order on one service, so accepted ones leave their state behind. Stop and
    // clear count by being present, whatever their value, and clear wins over the empty text
    // beside it. A rate of 0 or below is refused, while a rate above the range is clamped, as the
    // settings test shows.
    const std::vector<Case> cases = {
        {"engine other than system", Json{{"speech", {{"text", "hi"}, {"engine", "sherpa"}}}},
         error("engine not supported: sherpa")},
        {"empty text", Json{{"speech", {{"text", ""}}}}, error("text must be a non-empty string")},
        {"text not a text", Json{{"speech", {{"text", 5}}}}, error("text must be a non-empty string")},
        {"lang empty", Json{{"speech", {{"text", "hi"}, {"lang", ""}}}}, error("lang must be a string")},
        {"volume x", Json{{"speech", {{"text", "hi"}, {"volume", "x"}}}}, error("volume must be 0-100")},
        {"rate 0", Json{{"speech", {{"text", "hi"}, {"rate", 0}}}}, error("rate must be 0.5-2.0")},
        {"rate negative", Json{{"speech", {{"volume", 5}, {"rate", -1}}}}, error("rate must be 0.5-2.0")},
        {"repeat x", Json{{"speech", {{"text", "hi"}, {"repeat", "x"}}}}, error("repeat must be a number")},
        {"stop by its presence", Json{{"speech", {{"stop", 0}}}}, ok()},
        {"clear", Json{{"speech", {{"clear", nullptr}, {"text", ""}}}}, ok()},
        {"a text of 100 KB", Json{{"speech", {{"text", longText}, {"volume", 0}}}}, ok()},
        {"bgm unknown word", Json{{"bgm", "next"}}, error("unknown bgm operation: next")},
        {"bgm number", Json{{"bgm", 5}}, error("invalid bgm command")},
        {"bgm empty object", Json{{"bgm", Json::object()}}, error("bgm requires url or operation")},
        {"bgm delta maybe", Json{{"bgm", {{"volume", 10}, {"delta", "maybe"}}}}, error("delta must be a boolean")},
        {"bgm volume x", Json{{"bgm", {{"volume", "x"}}}}, error("volume must be 0-100")},
        {"bgm volume -1 clamps", Json{{"bgm", {{"volume", -1}}}}, ok()},
        {"bgm seek x", Json{{"bgm", {{"seek", "x"}}}}, error("seek must be a number")},
        {"bgm seek", Json{{"bgm", {{"seek", 3}}}}, ok()},
        {"bgm url empty", Json{{"bgm", {{"url", ""}}}}, error("url must be a non-empty string")},
        {"bgm repeat x", Json{{"bgm", {{"url", "http://127.0.0.1:1/a.mp3"}, {"repeat", "x"}}}},
         error("repeat must be a number")},
        {"bgm pause", Json{{"bgm", "pause"}}, ok()},
        {"bgm clear", Json{{"bgm", "clear"}}, ok()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(order(c.order), c.reply) << c.name;
    // The music volume of -1 is the last one accepted in the table; the rows after it carry no
    // volume, so the clamped 0 is still in place here.
    EXPECT_EQ(bgm().volume(), 0) << "-1 clamps to 0";
    EXPECT_TRUE(serviceLogHas(QStringLiteral("speech stop")));
    EXPECT_TRUE(serviceLogHas(QStringLiteral("bgm clear")));
    // The 100 KB text was accepted for speaking, so whatever is left of it is dropped before the
    // fixture goes down.
    tts().clear();
}

TEST_F(SoundOrdersTest, OrdersWithoutTextSaveTheSettingsTheyCarry)
{
    // The fraction is cut off, not rounded: 75.9 is stored as 75.
    EXPECT_EQ(order(Json{{"speech", {{"volume", 75.9}}}}), ok());
    EXPECT_TRUE(waitUntil([&] { return config->speechVolume == 75; }));
    // Fields are applied one after another, so a refused order can still have changed something:
    // lang is stored before rate is found to be wrong.
    EXPECT_EQ(order(Json{{"speech", {{"lang", "zh"}, {"rate", "fast"}}}}), error("rate must be 0.5-2.0"));
    EXPECT_TRUE(waitUntil([&] { return config->speechLang == QLatin1String("zh"); })) << "saved before the failure";
    // Unlike 0 or a negative rate, 5 is accepted and brought down to the upper limit of 2.0.
    EXPECT_EQ(order(Json{{"speech", {{"rate", 5}}}}), ok());
    EXPECT_TRUE(waitUntil([&] { return config->speechRate == 2.0; }));
    // With delta the volume is added to the current one: 95 + 10 gives 105, which is held at 100.
    config->bgmVolume = 95;
    EXPECT_EQ(order(Json{{"bgm", {{"volume", 10}, {"delta", true}}}}), ok());
    EXPECT_TRUE(waitUntil([&] { return config->bgmVolume == 100; }));
    EXPECT_EQ(bgm().volume(), 100);
}

// This program has no audio output: the item starts and is reported failed, never as spoken.
TEST_F(SoundOrdersTest, ASpokenTextIsAnsweredThenReportsItsPlayAndItsFailure)
{
    // Neither the settings nor the order name a language here, yet the log line checked below
    // shows the item going out as en.
    config->speechLang.clear();
    const Json reply = order(Json{{"speech", {{"text", "hello there"}, {"repeat", 2}, {"volume", 75}}}});
    EXPECT_EQ(reply, ok());
    // The counter stands at the order just sent, so the mid must be taken before another order
    // goes out.
    const QString mid = QStringLiteral("m%1").arg(mids);
    ASSERT_TRUE(waitUntil([&] { return progressOf(mid).size() == 2; }, 60000))
        << service->logs().join(u'\n').toStdString();
    // The fraction counts stages, not repeats: 1/2 is the start and 2/2 the end. Items ordered
    // without a repeat in the tests below finish with 2/2 as well.
    const Json playing{{"state", {{"status", "1"}}}, {"progress", "1/2"}};
    const Json failed{{"state", {{"status", "error"}, {"error", "Exception: no audio output"}}}, {"progress", "2/2"}};
    EXPECT_EQ(allOf(mid), (std::vector<Json>{ok(), playing, failed})) << "the reply comes first";
    EXPECT_TRUE(serviceLogHas(QStringLiteral("speech lang=en volume=75 repeat=2 mid=") + mid));
    EXPECT_TRUE(serviceLogHas(QStringLiteral("speech progress 2/2 mid=") + mid
                              + QStringLiteral(" failed: Exception: no audio output")));
    // The order carried volume 75 together with a text, so it applied to that item alone. Without
    // a text the same field would have been saved as the setting.
    EXPECT_EQ(config->speechVolume, 60) << "an item's volume leaves the setting alone";
}

// A model the library would end the process on: the order is answered, its item reported failed
// with the reason, and the service answers the next order.
TEST_F(SoundOrdersTest, ADamagedOfflineModelFailsTheItemAndTheServiceGoesOn)
{
    // The model has full-size files and lacks one metadata entry, so it counts as installed and
    // the fault only shows when the engine loads it.
    ASSERT_TRUE(installTinyModel(SherpaEngine::modelDir(), tinyModelWithout(QStringLiteral("n_speakers"))));
    config->speechEngine = QStringLiteral("sherpa");
    service->applySpeechEngine();
    EXPECT_EQ(order(Json{{"speech", {{"text", "glimmer screen"}}}}, 60000), ok());
    const QString mid = QStringLiteral("m%1").arg(mids);
    ASSERT_TRUE(waitUntil([&] { return progressOf(mid).size() == 2; }, 60000))
        << service->logs().join(u'\n').toStdString();
    const Json failed{
        {"state", {{"status", "error"}, {"error", "Exception: speech model refused: the model lacks n_speakers"}}},
        {"progress", "2/2"}};
    // Only the last message is compared in full, since the point is how the item ends. The order
    // itself was already answered ok, because the model's failure belongs to the item and not to
    // the order.
    EXPECT_EQ(allOf(mid).back(), failed);
    EXPECT_EQ(order(Json{{"speech", {{"volume", 70}}}}), ok());
    config->speechEngine = QStringLiteral("system");
    service->applySpeechEngine();
}

TEST_F(SoundOrdersTest, TheOfflineEngineSpeaksFromTheInstalledModel)
{
    ASSERT_TRUE(installTinyModel(SherpaEngine::modelDir()));
    config->speechEngine = QStringLiteral("sherpa");
    service->applySpeechEngine();
    EXPECT_TRUE(serviceLogHas(QStringLiteral("speech engine=sherpa")));
    EXPECT_TRUE(runTask(service->ttsReady(), 30000));
    // The synthesised file is deleted some time after use. A minute keeps it on disk until it has
    // been listed and measured below.
    SherpaBackend::deleteAfterMs = 60000;
    EXPECT_EQ(order(Json{{"speech", {{"text", "glimmer screen"}}}}, 60000), ok());
    const QString mid = QStringLiteral("m%1").arg(mids);
    ASSERT_TRUE(waitUntil([&] { return progressOf(mid).size() == 2; }, 60000))
        << service->logs().join(u'\n').toStdString();
    const QStringList wavs = QDir(SherpaEngine::speechDir()).entryList({QStringLiteral("sherpa_*.wav")});
    // Stops the test here if there is no file, because first() on an empty list is not allowed.
    ASSERT_EQ(wavs.size(), 1);
    EXPECT_GT(soundFigures(SherpaEngine::speechDir() + u'/' + wavs.first()).seconds, 1.0);

    // Another engine takes over: the offline one goes, and no synthesised file stays behind.
    config->speechEngine = QStringLiteral("system");
    service->applySpeechEngine();
    EXPECT_TRUE(runTask(service->ttsReady()));
    EXPECT_TRUE(waitUntil([&] { return QDir(SherpaEngine::speechDir()).entryList({"sherpa_*.wav"}).isEmpty(); }));
    // The delay is static and outlives this test, so it is put back for the ones that follow, and
    // only after the folder has been seen empty.
    SherpaBackend::deleteAfterMs = 2000;
}

TEST_F(SoundOrdersTest, MusicDucksWhileAnAreaPlaysAudioAndComesBackAfterIt)
{
    MediaCache::reset();
    startLocalServer();
    const ToneSource origin;
    // The accessor gives a reference, so this sets the service's own delay before ducked music
    // comes back. At 300 ms, the 600 ms wait further down is twice as long as a restore would
    // need.
    internals.duckRestoreMs() = 300;
    // The setting is a text with three forms, all used in this test: a percentage ("20" gives a
    // factor of 0.2), "pause", and empty for no ducking.
    config->bgmDuck = QStringLiteral("20");
    const QString url = origin.url();
    EXPECT_EQ(order(Json{{"bgm", {{"url", url.toStdString()}, {"repeat", 0}}}}), ok());
    const QString mid = QStringLiteral("m%1").arg(mids);
    // One report is enough: with repeat 0 the item plays endlessly and gets a start but no end.
    ASSERT_TRUE(waitUntil([&] { return progressOf(mid).size() == 1; }, 30000));

    AreaClient a1(ipc, QStringLiteral("a1"));
    AreaClient a2(ipc, QStringLiteral("a2"));
    a1.audible(true);
    a2.audible(true);
    ASSERT_TRUE(waitUntil([&] { return bgm().duck() == 0.2; }));
    a1.audible(false);
    // A fixed wait, because the point is that nothing changes: had a1's stop alone triggered the
    // restore, the factor would be back at 1.0 by now.
    processEventsFor(600);
    EXPECT_EQ(bgm().duck(), 0.2) << "one area still plays";
    // The effective volume is the music volume times the duck factor: 60 of 100 gives 0.6, and 0.6
    // * 0.2 is 0.120.
    EXPECT_EQ(bgm().effectiveVolume(), QStringLiteral("0.120"));
    EXPECT_TRUE(serviceLogHas(QStringLiteral("audio state area=a1 playing=false audible=true")));

    // The other area's renderer goes away without saying it stopped: the music comes back anyway.
    a2.close();
    EXPECT_TRUE(waitUntil([&] { return bgm().duck() == 1.0; }, 5000));

    // With "pause" the music pauses while an area plays, and plays again after it.
    config->bgmDuck = QStringLiteral("pause");
    // Despite the variable's name, this client speaks for area a1, with a newly issued secret,
    // while the first a1 connection is still open.
    AreaClient a3(ipc, QStringLiteral("a1"));
    a3.audible(true);
    ASSERT_TRUE(waitUntil([&] { return bgm().duckPaused(); }));
    a3.audible(false);
    // Read straight after the stop is sent, with no events processed in between; the wait on the
    // next line then covers the 300 ms delay.
    EXPECT_TRUE(bgm().duckPaused()) << "back only after the restore pause";
    EXPECT_TRUE(waitUntil([&] { return !bgm().duckPaused(); }, 5000));
    EXPECT_EQ(progressOf(mid).size(), 1u) << "an endless item never reports its end";

    // With no ducking the notices are not even counted.
    config->bgmDuck.clear();
    a3.audible(true);
    // There is no change to wait for, so the test gives the notice a fixed time to arrive before
    // checking that no area was recorded.
    processEventsFor(300);
    EXPECT_TRUE(internals.areaAudio().isEmpty());
    // The music is cleared before the local server and the media cache are reset, so no item is
    // still playing when they go.
    EXPECT_EQ(order(Json{{"bgm", "clear"}}), ok());
    LocalServer::resetInstance();
    MediaCache::reset();
}

} // namespace

// Supplies main for this program. It sets the shared OpenGL context attribute before it builds the
// QApplication, since Qt requires that order, and the application lives until the tests have run.
GP_SOUND_TEST_MAIN
