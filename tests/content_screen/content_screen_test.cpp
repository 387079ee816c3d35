// The installed Console on the virtual display, online on a private mosquitto without any cloud:
// content orders published on the broker are answered there and show on screen through the real
// renderer, video and audio pages play by themselves, background music is heard lowered while an
// area plays sound and back after it, and after a restart the Console shows the area's saved
// content again.
#include "child_leak_checks.h"
#include "loopback_socket.h"
#include "page_inspector.h"
#include "screen_road.h"
#include "sound_server.h"

#include <memory>

namespace {

using namespace gp::test::road;

// A one-page document whose page is a rectangle filled with the colour; written by hand (no
// painter, no font) with its cross-reference offsets counted here.
QByteArray pdf(QColor colour)
{
    const QByteArray content = QStringLiteral("%1 %2 %3 rg 0 0 400 300 re f\n")
                                   .arg(colour.redF(), 0, 'f', 3)
                                   .arg(colour.greenF(), 0, 'f', 3)
                                   .arg(colour.blueF(), 0, 'f', 3)
                                   .toLatin1();
    const QList<QByteArray> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 4 0 R >>",
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "endstream",
    };
    QByteArray out = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        offsets << out.size();
        out += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = out.size();
    out += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
        out += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
           + QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

// A clip made by ffmpeg from its own sources (lavfi), in a format the engine plays without
// proprietary codecs; empty when ffmpeg failed.
QByteArray clip(const QString &source, const QStringList &options, const QString &file)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(file);
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                             QStringLiteral("lavfi"), QStringLiteral("-i"), source}
                     + options + QStringList{path});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) {
        ADD_FAILURE() << "ffmpeg: " << ffmpeg.readAllStandardError().toStdString();
        return {};
    }
    QFile out(path);
    return out.open(QIODevice::ReadOnly) ? out.readAll() : QByteArray();
}

// The Console, its renderers and its music page play on this server: the tests hear them.
std::unique_ptr<gp::test::SoundServer> sound;
std::unique_ptr<Road> road;
std::string roadError;
// The renderers a fresh Console starts open the engine's debugging port here (the Console itself
// makes no web view at start), so the tests read their pages' media state.
quint16 inspectorPort = 0;

class RoadEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        try {
            sound = std::make_unique<gp::test::SoundServer>();
            road = std::make_unique<Road>();
            inspectorPort = gptest::free_loopback_port();
            qputenv("QTWEBENGINE_REMOTE_DEBUGGING", gp::test::PageInspector::environmentValue(inspectorPort));
            roadError = road->startConsole().toStdString();
        } catch (const std::exception &error) {
            roadError = error.what();
        }
    }
    void TearDown() override
    {
        road.reset();
        sound.reset();
    }
};

const bool roadRegistered = (::testing::AddGlobalTestEnvironment(new RoadEnvironment), true);

class ContentScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(road && roadError.empty()) << roadError;
        // A skipped case would count as passed: every case after the Console died fails.
        ASSERT_NE(road->console.state(), QProcess::NotRunning)
            << "the Console ended in an earlier test (exit code " << road->console.exitCode() << ")";
    }
};

struct OrderCase {
    const char *name;
    std::function<json(Road &)> data; // the order's "data"; may put media on the origin first
    Look look;
};

void PrintTo(const OrderCase &c, std::ostream *out)
{
    *out << c.name;
}

class ContentOrders : public ContentScreen, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ContentOrders, AnsweredOnTheBrokerAndShownInTheArea)
{
    const OrderCase &c = GetParam();
    const json answer = road->order(std::string("m-") + c.name, c.data(*road));
    EXPECT_EQ(answer, json({{"ret", "ok"}})) << road->devLog().toStdString();
    EXPECT_EQ(waitShown(c.look), QString()) << c.name << " not on screen\n" << road->devLog().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Types, ContentOrders,
    ::testing::Values(
        // The text page fills the area with its background; the glyphs sit in the middle.
        OrderCase{"text",
                  [](Road &) {
                      return json{{"text", {{"area", "a1"}, {"content", "Hi"}, {"bg", "#1e6fd9"}}}};
                  },
                  {QColor(0x1e, 0x6f, 0xd9), kCorners + QList<QPoint>{{960, 40}, {40, 540}}, {}}},
        // An image smaller than the area sits in its middle at its own size, black around it.
        OrderCase{"image",
                  [](Road &r) {
                      r.origin.put("magenta.png", png(QSize(640, 360), QColor(220, 0, 200)).toStdString());
                      return json{{"image", {{"area", "a1"}, {"url", r.origin.url("magenta.png")}}}};
                  },
                  {QColor(220, 0, 200), {{641, 361}, {960, 540}, {1278, 718}}, {{639, 359}, {1281, 721}, {8, 8}}}},
        // pdf.js draws the page across the area's width: a filled landscape page covers it all.
        OrderCase{"document",
                  [](Road &r) {
                      r.origin.put("orange.pdf", pdf(QColor(240, 140, 20)).toStdString());
                      return json{{"document", {{"area", "a1"}, {"url", r.origin.url("orange.pdf")}}}};
                  },
                  everywhere(QColor(240, 140, 20))}),
    [](const ::testing::TestParamInfo<OrderCase> &info) { return std::string(info.param.name); });

// Closing the Console takes its renderers down; started again, it opens the area and shows the
// content saved under the area's key, built again from that key.
TEST_F(ContentScreen, RestartedConsoleShowsTheSavedContentAgain)
{
    const QColor green(30, 190, 60);
    road->origin.put("green.png", png(QSize(1920, 1080), green).toStdString());
    ASSERT_EQ(
        road->order("m-before-restart", json{{"image", {{"area", "a1"}, {"url", road->origin.url("green.png")}}}}),
        json({{"ret", "ok"}}));
    const Look shown = everywhere(green);
    ASSERT_EQ(waitShown(shown), QString());

    const int offlineBefore = road->events("offline");
    ASSERT_TRUE(road->closeConsole()) << "the Console did not end after its window closed";
    EXPECT_TRUE(waitUntil([&] { return !mismatch(screenshot(), shown).isEmpty(); }, 10000))
        << "the area is still on screen with the Console gone";
    // The device is not closed on the way out: its connection drops and the broker sends its will.
    EXPECT_TRUE(waitUntil([&] { return road->events("offline") > offlineBefore; }, 10000))
        << "the cloud was not told the screen went offline";

    ASSERT_EQ(road->startConsole(), QString());
    EXPECT_TRUE(road->logged(QStringLiteral("restore area=a1 url="))) << road->devLog().toStdString();
    EXPECT_EQ(waitShown(shown), QString()) << "the saved content did not come back\n" << road->devLog().toStdString();
}

// Text after text is shown in the page on screen; a Console closed right after it has saved that
// text as the area's content, and shows it again when started again.
TEST_F(ContentScreen, TextShownInPlaceIsShownAgainAfterARestart)
{
    const auto text = [](const char *content, const char *bg) {
        return json{{"text", {{"area", "a1"}, {"content", content}, {"bg", bg}}}};
    };
    const Look first{QColor(0x80, 0x20, 0x20), kCorners, {}}, second{QColor(0x20, 0x80, 0x40), kCorners, {}};
    ASSERT_EQ(road->order("m-text-first", text("first", "#802020")), json({{"ret", "ok"}}));
    ASSERT_EQ(waitShown(first), QString());
    ASSERT_EQ(road->order("m-text-second", text("second", "#208040")), json({{"ret", "ok"}}));
    ASSERT_EQ(waitShown(second), QString());

    ASSERT_TRUE(road->closeConsole()) << "the Console did not end after its window closed";
    ASSERT_TRUE(waitUntil([&] { return !mismatch(screenshot(), second).isEmpty(); }, 10000));
    ASSERT_EQ(road->startConsole(), QString());
    EXPECT_EQ(waitShown(second), QString()) << "the text shown last did not come back\n"
                                            << road->devLog().toStdString();
}

// The screen at points 40 px apart above the area's bottom (where the media bar shows).
QList<QPoint> videoPoints()
{
    QList<QPoint> points;
    for (int y = 20; y < 900; y += 40) {
        for (int x = 20; x < 1900; x += 40)
            points << QPoint(x, y);
    }
    return points;
}

// A screenshot of a black screen.
QImage blackScreen()
{
    QImage black(1920, 1080, QImage::Format_RGB32);
    black.fill(Qt::black);
    return black;
}

// How many of those points differ between the two screenshots.
int changedPoints(const QImage &before, const QImage &after)
{
    int changed = 0;
    for (const QPoint &p : videoPoints())
        changed += !looksLike(before.pixel(p), QColor(after.pixel(p)), 24);
    return changed;
}

// Media pages play on their own on a freshly started Console: nothing made the Console's web view
// environment before the renderer started, and nobody touches the page.
class MediaPlayback : public ContentScreen {
protected:
    void SetUp() override
    {
        ContentScreen::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(inspector.attach()) << "no page on the renderers' debugging port " << inspectorPort;
    }

    // The element's playback time once its page shows that source (through the content server's
    // media road) and the element has a frame to show; NaN when it did not come.
    double loaded(const QString &id, const QString &file)
    {
        const QString element = QStringLiteral("document.getElementById('%1')").arg(id);
        const QString ready =
            QStringLiteral("(function(){var m=%1;return m&&decodeURIComponent(m.src).includes('/%2')&&m.readyState>=2?"
                           "m.currentTime:-1;})()")
                .arg(element, file);
        double time = -1;
        waitUntil([&] { return (time = inspector.number(ready)) >= 0; }, 20000);
        return time >= 0 ? time : std::nan("");
    }
    // Whether the element's playback time passed the mark before the deadline.
    bool playsPast(const QString &id, double mark)
    {
        const QString time = QStringLiteral("document.getElementById('%1').currentTime").arg(id);
        return waitUntil([&] { return inspector.number(time) >= mark; }, 15000);
    }

    gp::test::PageInspector inspector{inspectorPort};
};

TEST_F(MediaPlayback, VideoMovesOnScreen)
{
    const QByteArray webm =
        clip(QStringLiteral("testsrc2=size=640x360:rate=25"),
             {QStringLiteral("-t"), QStringLiteral("8"), QStringLiteral("-c:v"), QStringLiteral("libvpx"),
              QStringLiteral("-deadline"), QStringLiteral("realtime"), QStringLiteral("-b:v"), QStringLiteral("1M")},
             QStringLiteral("moving.webm"));
    ASSERT_FALSE(webm.isEmpty()) << "ffmpeg made no clip";
    road->origin.put("moving.webm", webm.toStdString());
    // A black screen first, so the picture is known to be the clip's once it is not black.
    road->origin.put("black.png", png(QSize(1920, 1080), Qt::black).toStdString());
    ASSERT_EQ(road->order("m-black", json{{"image", {{"area", "a1"}, {"url", road->origin.url("black.png")}}}}),
              json({{"ret", "ok"}}));
    ASSERT_EQ(waitShown(everywhere(Qt::black)), QString());
    ASSERT_EQ(road->order("m-video", json{{"video", {{"area", "a1"}, {"url", road->origin.url("moving.webm")}}}}),
              json({{"ret", "ok"}}));

    const double start = loaded(QStringLiteral("v"), QStringLiteral("moving.webm"));
    ASSERT_FALSE(std::isnan(start)) << "the video page did not load its clip\n" << road->devLog().toStdString();
    QImage before;
    ASSERT_TRUE(waitUntil(
        [&] {
            before = screenshot();
            return !before.isNull() && changedPoints(before, blackScreen()) > 20;
        },
        10000))
        << "the clip's picture is not on screen";
    EXPECT_TRUE(playsPast(QStringLiteral("v"), start + 1)) << "the video stays at " << start << " s";
    const QImage after = screenshot();
    ASSERT_FALSE(before.isNull() || after.isNull());
    EXPECT_GT(changedPoints(before, after), 20) << "the picture a second later is the same";
}

TEST_F(MediaPlayback, AudioPlays)
{
    const QByteArray tone = clip(QStringLiteral("sine=frequency=440:duration=8"),
                                 {QStringLiteral("-c:a"), QStringLiteral("libopus")}, QStringLiteral("tone.webm"));
    ASSERT_FALSE(tone.isEmpty()) << "ffmpeg made no clip";
    road->origin.put("tone.webm", tone.toStdString());
    ASSERT_EQ(road->order("m-audio", json{{"audio", {{"area", "a1"}, {"url", road->origin.url("tone.webm")}}}}),
              json({{"ret", "ok"}}));

    const double start = loaded(QStringLiteral("a"), QStringLiteral("tone.webm"));
    ASSERT_FALSE(std::isnan(start)) << "the audio page did not load its clip\n" << road->devLog().toStdString();
    EXPECT_TRUE(playsPast(QStringLiteral("a"), start + 1)) << "the audio stays at " << start << " s";
}

// What a listener hears: the music, a tone of one pitch, plays at its level; an area plays a clip of
// another pitch and the music drops to the share the default ducking leaves ("20": a fifth) while
// the clip plays; some seconds after the clip has ended the music is back at its level.
TEST_F(ContentScreen, MusicIsHeardLoweredWhileAnAreaPlaysSound)
{
    constexpr double kMusicHz = 440, kAreaHz = 1200;
    const QByteArray music = clip(QStringLiteral("sine=frequency=%1:duration=60").arg(kMusicHz),
                                  {QStringLiteral("-c:a"), QStringLiteral("libopus")}, QStringLiteral("music.webm"));
    const QByteArray areaSound =
        clip(QStringLiteral("sine=frequency=%1:duration=6").arg(kAreaHz),
             {QStringLiteral("-c:a"), QStringLiteral("libopus")}, QStringLiteral("sound.webm"));
    ASSERT_FALSE(music.isEmpty() || areaSound.isEmpty()) << "ffmpeg made no clip";
    road->origin.put("music.webm", music.toStdString());
    road->origin.put("sound.webm", areaSound.toStdString());
    // A silent page in the area first: what an earlier case played there ends.
    ASSERT_EQ(road->order("m-duck-quiet", json{{"text", {{"area", "a1"}, {"content", "quiet"}}}}),
              json({{"ret", "ok"}}));
    gp::test::SinkRecorder sink(*sound);
    ASSERT_TRUE(sink.waitQuiet(0.001)) << "the sink plays before the music does";

    ASSERT_EQ(road->order("m-duck-music",
                          json{{"bgm", {{"url", road->origin.url("music.webm")}, {"repeat", 0}, {"volume", 100}}}}),
              json({{"ret", "ok"}}));
    const double full = sink.steadyToneLevel(kMusicHz, 0.02, 1.0, 30000);
    ASSERT_GT(full, 0) << "the music is not heard; its level " << sink.toneLevel(kMusicHz) << "\n"
                       << road->devLog().toStdString();

    ASSERT_EQ(road->order(
                  "m-duck-area",
                  json{{"audio",
                        {{"area", "a1"}, {"url", road->origin.url("sound.webm")}, {"loop", false}, {"volume", 100}}}}),
              json({{"ret", "ok"}}));
    ASSERT_TRUE(waitUntil([&] { return sink.toneLevel(kAreaHz) >= 0.02; }, 20000)) << "the area's sound is not heard\n"
                                                                                   << road->devLog().toStdString();
    const double ducked = sink.steadyToneLevel(kMusicHz, full * 0.05, full * 0.6, 5000);
    const double areaThen = sink.toneLevel(kAreaHz);
    EXPECT_NEAR(ducked, full * 0.2, full * 0.05) << "the music is not lowered to a fifth of " << full;
    EXPECT_GE(areaThen, 0.02) << "the music was lowered after the area's sound, not while it played";

    ASSERT_TRUE(waitUntil([&] { return sink.toneLevel(kAreaHz) < 0.002; }, 15000)) << "the area's clip does not end";
    EXPECT_NEAR(sink.steadyToneLevel(kMusicHz, full * 0.6, 1.0, 20000), full, full * 0.1)
        << "the music does not come back to its level after the area's sound\n"
        << road->devLog().toStdString();
    EXPECT_TRUE(road->logged(QStringLiteral("audio state area=a1 playing=false audible=false")));

    ASSERT_EQ(road->order("m-duck-clear", json{{"bgm", "clear"}}), json({{"ret", "ok"}}));
    EXPECT_TRUE(sink.waitQuiet(0.001)) << "the music is heard after clear";
}

// The device logs its broker connection and the orders it carries; its secret never reaches a log.
TEST_F(ContentScreen, DeviceSecretStaysOutOfTheLogs)
{
    ASSERT_TRUE(road->logged(QStringLiteral("-> online")));
    const QDir logs(road->home.path(QStringLiteral("app/console/logs")));
    const QStringList files = logs.entryList(QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    for (const QString &name : files) {
        QFile file(logs.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains(QByteArray(Road::kDeviceSecret))) << name.toStdString();
    }
}

} // namespace
