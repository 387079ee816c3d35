// Background music in the real web engine: the hidden page plays tones served on loopback through the
// Console's content server, reports each end, and follows volume, ducking, pause, seek and clear.
#define GP_TEST_QT_APP QApplication
#include <QApplication>
#include <QProcess>
#include <QWebEnginePage>

#include "base/run_log.h"
#include "core/content/local_server.h"
#include "core/content/media_cache.h"
#include "core/music/bgm.h"
#include "core/music/bgm_page.h"
#include "port_blocks.h"
#include "qt_test_support.h"
#include "sound_support.h"

using namespace gp::test;

namespace {

// A WAV tone of the given length, made by sox once per length.
std::string tone(double seconds)
{
    // Kept for the life of the process, because each test builds its own ToneOrigin and would
    // otherwise run sox again. Callers must pass the same literal to find a tone again.
    static std::map<double, std::string> made;
    if (made.count(seconds))
        return made[seconds];
    // The folder is deleted on return, so the tone is read into memory before that.
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/tone.wav");
    QProcess sox;
    // Without an input file, sox generates a 440 Hz sine at 16000 samples a second. If no file
    // results, the tone is empty and ToneOrigin answers 404 for it.
    sox.start(QStringLiteral("sox"),
              {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("16000"), path, QStringLiteral("synth"),
               QString::number(seconds), QStringLiteral("sine"), QStringLiteral("440")});
    sox.waitForFinished(20000);
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return made[seconds] = file.readAll().toStdString();
}

// Serves "/short.wav" (0.4 s), "/long.wav" (30 s) and 404 for anything else; counts requests by path.
class ToneOrigin {
public:
    ToneOrigin()
        : _server([this](gptest::PeerConnection &peer) {
              std::string request;
              if (!peer.read_http_request(&request))
                  return;
              // Takes the text between the first two spaces. In "GET /short.wav HTTP/1.1" they are
              // at 3 and 14, so 10 characters are taken from position 4.
              const std::string path = request.substr(request.find(' ') + 1,
                                                      request.find(' ', request.find(' ') + 1) - request.find(' ') - 1);
              {
                  // Held just for the count, so sending a long body does not keep requests()
                  // waiting.
                  std::lock_guard lock(_mutex);
                  ++_requests[path];
              }
              const std::string body = path == "/short.wav" ? _short : path == "/long.wav" ? _long : std::string();
              // An empty body stands for an unknown path. The request has already been counted by
              // then.
              if (body.empty()) {
                  peer.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                  return;
              }
              peer.send("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " + std::to_string(body.size())
                        + "\r\nConnection: close\r\n\r\n" + body);
          })
    {}
    QString url(const char *path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(_server.port()).arg(path);
    }
    // A path that was never asked for gives 0 and is not added to the map.
    int requests(const std::string &path) const
    {
        std::lock_guard lock(_mutex);
        return _requests.count(path) ? _requests.at(path) : 0;
    }

private:
    std::string _short = tone(0.4);
    std::string _long = tone(30);
    mutable std::mutex _mutex;
    std::map<std::string, int> _requests;
    // Declared last, so it is built after the tones, the mutex and the counts its handler uses,
    // and destroyed before them.
    gptest::LoopbackServer _server;
};

class BgmTest : public ::testing::Test {
protected:
    // The callbacks write each start and end as one line of text, with "-" for an item without a
    // tag, so a test can compare the whole course of play with a list.
    void SetUp() override
    {
        RunLog::reset();
        RunLog::init();
        MediaCache::reset();
        startLocalServer();
        bgm.onStart = [this](const std::optional<QString> &tag) {
            events << QStringLiteral("start ") + tag.value_or("-");
        };
        bgm.onDone = [this](const std::optional<QString> &tag) {
            events << QStringLiteral("done ") + tag.value_or("-");
        };
    }
    void TearDown() override
    {
        bgm.clear();
        // Scripts answer in order: once this one has, the clear's wait has ended too.
        if (bgm.page())
            runTask(bgm.page()->run(QStringLiteral("0")), 10000);
        LocalServer::resetInstance();
        MediaCache::reset();
        RunLog::reset();
    }
    // A property of the page's media element.
    QVariant element(const char *property)
    {
        return runTask(bgm.page()->run(QStringLiteral("document.getElementById('bgm').") + QLatin1String(property)),
                       10000);
    }
    // The page is checked first because element() needs it. An element that is not paused may
    // still be loading, so the position must have moved as well.
    bool playingNow() { return bgm.page() && !element("paused").toBool() && element("currentTime").toDouble() > 0; }

    TempHome home;
    ToneOrigin origin;
    Bgm bgm;
    QStringList events;
};

TEST_F(BgmTest, EachItemPlaysItsRepeatsThenTheNextAndEachEndIsReported)
{
    EXPECT_EQ(bgm.page(), nullptr) << "no page before the first play";
    ASSERT_TRUE(bgm.play(origin.url("/short.wav"), QStringLiteral("a"), 2, std::nullopt));
    // A negative repeat count plays the item once.
    ASSERT_TRUE(bgm.play(origin.url("/short.wav"), QStringLiteral("b"), -5, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return !bgm.playing(); }, 60000)) << events.join(u',').toStdString();
    // Item a starts twice for its two repeats but ends once, and b follows only after that end.
    EXPECT_EQ(events, (QStringList{"start a", "start a", "done a", "start b", "done b"}));
    // Neither the items nor the test set a volume, so this is the default.
    EXPECT_NEAR(element("volume").toDouble(), 0.6, 0.001);
    // Only a lower bound: three plays of one address need not lead to three requests.
    EXPECT_GE(origin.requests("/short.wav"), 1);
}

TEST_F(BgmTest, VolumeDuckingPauseSeekAndClearReachTheElement)
{
    bgm.setVolume(60);
    // A repeat count of 0 plays without end. The item's own volume of 80 takes precedence over the
    // 60 set before.
    ASSERT_TRUE(bgm.play(origin.url("/long.wav"), QStringLiteral("loop"), 0, 80));
    ASSERT_TRUE(waitUntil([&] { return playingNow(); }, 30000));
    bgm.setDuck(0.3);
    // 0.8 times 0.3 gives 0.240; the general volume would have given 0.180.
    EXPECT_EQ(bgm.effectiveVolume(), QStringLiteral("0.240"));
    EXPECT_TRUE(waitUntil([&] { return std::abs(element("volume").toDouble() - 0.24) < 0.001; }));

    bgm.setDuck(0);
    EXPECT_TRUE(waitUntil([&] { return element("paused").toBool(); })) << "ducked to nothing: paused";
    bgm.setDuck(0.2);
    EXPECT_TRUE(waitUntil([&] { return !element("paused").toBool(); }));
    // The music runs again at 0.8 times 0.2, which is 0.16.
    EXPECT_TRUE(waitUntil([&] { return std::abs(element("volume").toDouble() - 0.16) < 0.001; }));

    // Ducking never starts a pause under the user's, and leaving it does not resume the user's.
    bgm.pause();
    EXPECT_TRUE(waitUntil([&] { return element("paused").toBool(); }));
    bgm.setDuck(0);
    // The user's pause is already in force, so the duck to zero must not claim it as its own;
    // otherwise its end would start the music.
    EXPECT_FALSE(bgm.duckPaused());
    bgm.setDuck(1);
    EXPECT_TRUE(waitUntil([&] { return std::abs(element("volume").toDouble() - 0.8) < 0.001; }));
    // Checked after the new volume has arrived, so the end of the duck has already reached the
    // element.
    EXPECT_TRUE(element("paused").toBool());
    bgm.toggle();
    EXPECT_TRUE(waitUntil([&] { return !element("paused").toBool(); }));

    bgm.seek(false, 10);
    EXPECT_TRUE(waitUntil([&] { return element("currentTime").toDouble() >= 10; }));
    bgm.seek(true, -30);
    // A step of 30 seconds back from about 10 would end before the start. The bound is 2 and not 0
    // because the tone plays on between polls.
    EXPECT_TRUE(waitUntil([&] { return element("currentTime").toDouble() < 2; })) << "never before the start";

    // Both wait behind the endless item, so the clear has a playing item and waiting ones to drop.
    ASSERT_TRUE(bgm.play(origin.url("/short.wav"), QStringLiteral("w1"), 1, std::nullopt));
    ASSERT_TRUE(bgm.play(origin.url("/short.wav"), QStringLiteral("w2"), 1, std::nullopt));
    bgm.clear();
    EXPECT_FALSE(bgm.playing());
    EXPECT_TRUE(waitUntil([&] {
        // A networkState of 0 means the element has no resource, and a null attribute means src
        // was removed and not just emptied.
        return element("networkState").toInt() == 0 && element("getAttribute('src')").isNull();
    })) << "nothing stays loaded";
    // Gives a late start or end report time to arrive before the list is compared.
    processEventsFor(300);
    EXPECT_EQ(events, QStringList{"start loop"}) << "clear reports no end";
}

TEST_F(BgmTest, LimitsAndVolumesAboveTheTop)
{
    // The long tone keeps the first item from ending and freeing a place while the queue fills.
    for (int i = 0; i < Bgm::kQueueLimit; ++i)
        ASSERT_TRUE(bgm.play(origin.url("/long.wav"), std::nullopt, 1, std::nullopt));
    EXPECT_FALSE(bgm.play(origin.url("/long.wav"), std::nullopt, 1, std::nullopt));
    EXPECT_FALSE(bgm.play(QString(), std::nullopt, 1, std::nullopt));
    bgm.clear();
    // 150 would be a factor of 1.5, which a media element refuses, so the volume must be capped
    // before it is sent.
    ASSERT_TRUE(bgm.play(origin.url("/long.wav"), QStringLiteral("loud"), 1, 150));
    ASSERT_TRUE(waitUntil([&] { return playingNow(); }, 30000));
    EXPECT_EQ(bgm.effectiveVolume(), QStringLiteral("1.000")) << "a media element takes at most 1";
    EXPECT_NEAR(element("volume").toDouble(), 1.0, 0.001);
}

TEST_F(BgmTest, AnEndlessItemThatKeepsFailingIsRetriedAfterGrowingPauses)
{
    // Set before the play, so the first pause is already the short one.
    bgm.retryFirstMs = 200;
    ASSERT_TRUE(bgm.play(origin.url("/missing.mp3"), QStringLiteral("gone"), 0, std::nullopt));
    // Two starts mean the first try and one retry.
    ASSERT_TRUE(waitUntil([&] { return events.size() >= 2; }, 30000));
    // Counting pauses alone, tries fall at 0, 200, 600 and 1400 ms and the next at 3000. This wait
    // ends near 1700, after about four starts; the bound of 6 leaves room.
    processEventsFor(1500);
    // 200 + 400 + 800 ms between tries: a handful of starts, not a busy loop.
    EXPECT_LE(events.size(), 6) << events.join(u',').toStdString();
    EXPECT_TRUE(bgm.playing()) << "the item stays until stop";
    bgm.stop();
    EXPECT_FALSE(bgm.playing());
    // Stopping an item is not an end of play, so it is not reported as done.
    EXPECT_FALSE(events.contains(QStringLiteral("done gone")));
}

} // namespace

GP_SOUND_TEST_MAIN
