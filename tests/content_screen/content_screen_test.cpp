// The installed Console on the virtual display, online on a private mosquitto without any cloud:
// content orders published on the broker are answered there and show on screen through the real
// renderer, and after a restart the Console shows the area's saved content again.
#include "child_leak_checks.h"
#include "screen_road.h"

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

std::unique_ptr<Road> road;
std::string roadError;

class RoadEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        try {
            road = std::make_unique<Road>();
            roadError = road->startConsole().toStdString();
        } catch (const std::exception &error) {
            roadError = error.what();
        }
    }
    void TearDown() override { road.reset(); }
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
