// The installed Console's own window as the X server holds it: the place saved under
// "consoleBounds" at start, the bounds recorded once the window stops moving, the minimised start
// of a Console that reopens its areas, the size, place and title that follow a change of work
// mode or language, and the way back to a window that an area covers. No window manager runs, so what the server reports is what the Console asked.
#include "platform/launcher_handshake.h"
#include "platform/window_control.h"

#include "console_road.h"
#include "screen_pixels.h"

#include <QElapsedTimer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QProcess>
#include <QRect>
#include <QSize>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

using gp::test::ConsoleRoad;
using gp::test::waitUntil;
using nlohmann::json;

namespace {

// A client of the test's X server that reads windows and asks for moves as another program would.
class XServer {
public:
    XServer()
    {
        int screenNumber = 0;
        _connection = xcb_connect(nullptr, &screenNumber);
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(_connection));
        for (int i = 0; i < screenNumber && screens.rem; ++i)
            xcb_screen_next(&screens);
        _root = screens.rem ? screens.data->root : 0;
        // Iconify requests go to the root; a client listening there sees them as a window manager would.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(_connection, _root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(_connection);
    }
    ~XServer() { xcb_disconnect(_connection); }
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    bool ok() const { return _root != 0 && !xcb_connection_has_error(_connection); }

    // Position on the root and size.
    std::optional<QRect> geometry(xcb_window_t window)
    {
        xcb_get_geometry_reply_t *g =
            xcb_get_geometry_reply(_connection, xcb_get_geometry(_connection, window), nullptr);
        if (!g)
            return std::nullopt;
        xcb_translate_coordinates_reply_t *t = xcb_translate_coordinates_reply(
            _connection, xcb_translate_coordinates(_connection, window, _root, 0, 0), nullptr);
        std::optional<QRect> rect;
        if (t)
            rect = QRect(t->dst_x, t->dst_y, g->width, g->height);
        free(t);
        free(g);
        return rect;
    }

    bool viewable(xcb_window_t window)
    {
        xcb_get_window_attributes_reply_t *a =
            xcb_get_window_attributes_reply(_connection, xcb_get_window_attributes(_connection, window), nullptr);
        const bool result = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
        return result;
    }

    // The smallest and largest size the window allows (its size hints), when it gives them.
    std::pair<QSize, QSize> sizeLimits(xcb_window_t window)
    {
        const QByteArray hints = property(window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS);
        if (hints.size() < 9 * 4)
            return {};
        const auto *v = reinterpret_cast<const uint32_t *>(hints.constData());
        const uint32_t minSize = 16, maxSize = 32;
        return {(v[0] & minSize) ? QSize(int(v[5]), int(v[6])) : QSize(),
                (v[0] & maxSize) ? QSize(int(v[7]), int(v[8])) : QSize()};
    }

    void move(xcb_window_t window, int x, int y)
    {
        const uint32_t values[] = {uint32_t(x), uint32_t(y)};
        xcb_configure_window(_connection, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
        free(xcb_get_input_focus_reply(_connection, xcb_get_input_focus(_connection), nullptr));
    }

    // Whether the window asked to be iconified (ICCCM WM_CHANGE_STATE with IconicState) since the
    // last call.
    bool iconifyAsked(xcb_window_t window)
    {
        const xcb_atom_t changeState = atom("WM_CHANGE_STATE");
        bool asked = false;
        while (xcb_generic_event_t *event = xcb_poll_for_event(_connection)) {
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
                const uint32_t iconic = 3;
                asked |= message->window == window && message->type == changeState && message->data.data32[0] == iconic;
            }
            free(event);
        }
        return asked;
    }

private:
    xcb_atom_t atom(const char *name)
    {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            _connection, xcb_intern_atom(_connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return result;
    }

    QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        xcb_get_property_reply_t *reply =
            xcb_get_property_reply(_connection, xcb_get_property(_connection, 0, window, name, type, 0, 256), nullptr);
        QByteArray value;
        if (reply)
            value = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        free(reply);
        return value;
    }

    xcb_connection_t *_connection = nullptr;
    xcb_window_t _root = 0;
};

const QString kEnglishTitle = QStringLiteral("Glimmerpane");
const QString kChineseTitle = QStringLiteral("\u5149\u5e06");
// The 640 x 520 window centred on the 1920 x 1080 screen, and the 480 x 850 one of the remote mode.
const QRect kCentred(640, 280, 640, 520);
const QRect kRemoteCentred(720, 115, 480, 850);

std::unique_ptr<ConsoleRoad> road;
std::string roadError;

class RoadEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        try {
            road = std::make_unique<ConsoleRoad>(json::object());
        } catch (const std::exception &error) {
            roadError = error.what();
        }
    }
    void TearDown() override { road.reset(); }
};

const bool roadRegistered = (::testing::AddGlobalTestEnvironment(new RoadEnvironment), true);

class ConsoleWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(road) << roadError;
        ASSERT_TRUE(x.ok()) << "no X server";
    }
    void TearDown() override
    {
        if (road)
            road->stopConsole();
    }

    // Starts the Console on these settings (names without the store's prefix) and finds its
    // window once the Console is online.
    void start(const json &settings, const QStringList &arguments = {})
    {
        json preferences = json::object();
        for (const auto &[key, value] : settings.items())
            preferences["tessary." + key] = value;
        ASSERT_TRUE(gp::test::writeJsonFile(road->preferencesFile(), preferences));
        const QString started = road->startConsole(arguments);
        ASSERT_EQ(started, QString());
        ASSERT_TRUE(waitUntil([&] { return (window = WindowControl::x11().find(kEnglishTitle)) != 0; }, 10000))
            << "no Console window";
    }
    // The stored bounds text, empty when none.
    QString storedBounds() const
    {
        QFile file(road->preferencesFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll())
            .object()
            .value(QStringLiteral("tessary.consoleBounds"))
            .toString();
    }
    bool placedAt(const QRect &wanted, int timeoutMs = 10000)
    {
        return waitUntil([&] { return x.geometry(window) == wanted; }, timeoutMs);
    }
    QRect where() { return x.geometry(window).value_or(QRect()); }

    XServer x;
    WindowControl::WindowId window = 0;
};

struct BoundsCase {
    const char *name;
    const char *saved;
    QRect expected;
};

void PrintTo(const BoundsCase &c, std::ostream *out)
{
    *out << c.name;
}

class SavedBounds : public ConsoleWindowTest, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(SavedBounds, PlaceTheWindowOnlyWhenTheyAreValidAndOnAMonitor)
{
    const BoundsCase &c = GetParam();
    start(json{{"mode", "screen"}, {"locale", "en"}, {"consoleBounds", c.saved}});
    EXPECT_TRUE(placedAt(c.expected)) << "at " << where().x() << "," << where().y() << " " << where().width() << "x"
                                      << where().height();
    EXPECT_EQ(road->devLog().contains(QStringLiteral("[CONSOLE] bounds restored: ") + QString::fromLatin1(c.saved)),
              c.expected != kCentred);
}

INSTANTIATE_TEST_SUITE_P(
    ConsoleWindow, SavedBounds,
    ::testing::Values(BoundsCase{"on_the_monitor", "[100.0,120.0,640.0,520.0]", QRect(100, 120, 640, 520)},
                      // The window's centre (5320,380) lies on no monitor.
                      BoundsCase{"centre_off_every_monitor", "[5000.0,100.0,640.0,520.0]", kCentred},
                      BoundsCase{"three_elements", "[100.0,120.0,640.0]", kCentred},
                      BoundsCase{"a_text_element", "[100.0,\"120\",640.0,520.0]", kCentred},
                      BoundsCase{"not_json", "100,120,640,520", kCentred}),
    [](const ::testing::TestParamInfo<BoundsCase> &info) { return std::string(info.param.name); });

// With a scale factor of 2 the saved bounds are logical pixels on a 960 x 540 logical screen: bounds
// whose centre lies beyond it are not taken, and the window (1280 x 1040 on the server) is centred.
TEST_F(ConsoleWindowTest, SavedBoundsAreCheckedInTheSamePixelsAsTheyAreSavedIn)
{
    qputenv("QT_SCALE_FACTOR", "2");
    struct Case {
        const char *saved;
        QRect expected; // on the X server, in its pixels
    };
    for (const Case &c : {Case{"[700.0,100.0,640.0,520.0]", QRect(320, 20, 1280, 1040)},
                          Case{"[100.0,10.0,640.0,520.0]", QRect(200, 20, 1280, 1040)}}) {
        SCOPED_TRACE(c.saved);
        start(json{{"mode", "screen"}, {"locale", "en"}, {"consoleBounds", c.saved}});
        EXPECT_TRUE(placedAt(c.expected))
            << "at " << where().x() << "," << where().y() << " " << where().width() << "x" << where().height();
        road->stopConsole();
    }
    qunsetenv("QT_SCALE_FACTOR");
}

// A burst of moves is written once, half a second after the last one, and the next start puts the
// window there.
TEST_F(ConsoleWindowTest, MovesAreRecordedOnceTheyStopAndPlaceTheNextStart)
{
    start(json{{"mode", "screen"}, {"locale", "en"}, {"consoleBounds", "[100.0,120.0,640.0,520.0]"}});
    ASSERT_TRUE(placedAt(QRect(100, 120, 640, 520)));
    // Moves of the start itself are long settled.
    ASSERT_TRUE(waitUntil([&] { return storedBounds() == QStringLiteral("[100.0,120.0,640.0,520.0]"); }));

    QStringList seen;
    QElapsedTimer sinceLastMove;
    for (int step = 1; step <= 12; ++step) {
        x.move(window, 100 + step * 20, 120 + step * 10);
        sinceLastMove.start();
        waitUntil([&] { return false; }, 100);
        seen << storedBounds();
    }
    seen.removeDuplicates();
    EXPECT_EQ(seen, QStringList{QStringLiteral("[100.0,120.0,640.0,520.0]")}) << "written during the burst";
    const QString final = QStringLiteral("[340.0,240.0,640.0,520.0]");
    ASSERT_TRUE(waitUntil([&] { return storedBounds() != QStringLiteral("[100.0,120.0,640.0,520.0]"); }, 5000));
    // The half second is a coarse timer, which may fire up to 5% early; the moves came 100 ms apart.
    EXPECT_GE(sinceLastMove.elapsed(), 450) << "written before the window was still for 500 ms";
    EXPECT_EQ(storedBounds(), final);

    road->stopConsole();
    start(json{{"mode", "screen"}, {"locale", "en"}, {"consoleBounds", final.toStdString()}});
    EXPECT_TRUE(placedAt(QRect(340, 240, 640, 520)));
}

// Reopening its areas, the Console shows its window and then minimises it, without waiting for a
// launcher; without that setting it stays shown.
TEST_F(ConsoleWindowTest, AConsoleThatReopensItsAreasStartsMinimisedWithoutTheHandshake)
{
    QLocalServer launcher;
    QLocalServer::removeServer(LauncherHandshake::socketPath());
    ASSERT_TRUE(launcher.listen(LauncherHandshake::socketPath()));
    start(json{{"mode", "screen"}, {"locale", "en"}, {"reopenOnLaunch", true}}, {QStringLiteral("--via-launcher")});
    EXPECT_TRUE(waitUntil([&] { return x.iconifyAsked(window); })) << "no iconify request";
    EXPECT_FALSE(launcher.hasPendingConnections()) << "the launcher was spoken to";
    EXPECT_FALSE(road->devLog().contains(QStringLiteral("[BOOT] splash wait")));
    EXPECT_TRUE(road->logged(QStringLiteral("[BOOT] window shown")));

    road->stopConsole();
    start(json{{"mode", "screen"}, {"locale", "en"}, {"reopenOnLaunch", false}});
    EXPECT_TRUE(x.viewable(window));
    EXPECT_FALSE(waitUntil([&] { return x.iconifyAsked(window); }, 1000)) << "minimised without reopening";
}

// A work mode order resizes and centres the window (no "toggle" report: the order asked for it),
// the remote mode's window is not recorded, and a tap on the title bar's language button renames
// the window.
TEST_F(ConsoleWindowTest, ModeAndLanguageChangesResizeAndRetitleTheWindow)
{
    start(json{{"mode", "screen"}, {"locale", "en"}, {"consoleBounds", "[100.0,120.0,640.0,520.0]"}});
    ASSERT_TRUE(placedAt(QRect(100, 120, 640, 520)));
    EXPECT_EQ(x.sizeLimits(window), std::make_pair(QSize(640, 520), QSize(640, 520))) << "not resizable";

    ASSERT_EQ(road->order("to-remote", json{{"mode", "remote"}}), json({{"mode", "remote"}}));
    EXPECT_TRUE(placedAt(kRemoteCentred))
        << "at " << where().x() << "," << where().y() << " " << where().width() << "x" << where().height();
    const auto [minimum, maximum] = x.sizeLimits(window);
    EXPECT_TRUE(maximum.isEmpty() || maximum.width() > 480) << "the remote window is resizable";
    const QString recorded = storedBounds();
    x.move(window, 30, 40);
    EXPECT_FALSE(waitUntil([&] { return storedBounds() != recorded; }, 1500)) << "recorded in remote mode";

    // "console" comes back to the screen mode without opening the areas over the window.
    ASSERT_EQ(road->order("to-screen", json{{"mode", "console"}}), json({{"mode", "console"}}));
    EXPECT_TRUE(placedAt(kCentred));
    EXPECT_EQ(x.sizeLimits(window), std::make_pair(QSize(640, 520), QSize(640, 520)));
    EXPECT_EQ(road->events("toggle"), 0) << "a mode the device service set itself was reported";

    // The language button sits left of the three 40 px window buttons and a 4 px gap. The menu panel
    // replaces the remote page a moment after the resize: a click that lands before it is tried again.
    const QRect at = where();
    const auto retitled = [&](int timeoutMs) {
        return waitUntil([&] { return WindowControl::x11().find(kChineseTitle) == window; }, timeoutMs);
    };
    EXPECT_TRUE(waitUntil(
        [&] {
            QProcess::execute(QStringLiteral("xdotool"),
                              {QStringLiteral("mousemove"), QString::number(at.right() - 124 - 10),
                               QString::number(at.top() + 18), QStringLiteral("click"), QStringLiteral("1")});
            return retitled(2000);
        },
        10000))
        << "the window keeps its English title";
    EXPECT_EQ(where(), at) << "a change of language alone moved the window";
}

// The share of the window's drawn points (those not black; the log line at the bottom left out)
// that the screen shows as they were in the first picture.
double sameDrawnPoints(const QImage &before, const QImage &now, const QRect &at)
{
    int drawn = 0, same = 0;
    for (int y = at.top(); y < at.bottom() - 40; y += 2)
        for (int x = at.left(); x <= at.right(); x += 2) {
            const QRgb was = before.pixel(x, y);
            if (gp::test::looksLike(was, Qt::black, 30))
                continue;
            ++drawn;
            same += gp::test::looksLike(now.pixel(x, y), QColor(was), 10);
        }
    return drawn ? double(same) / drawn : 0;
}

// Without a window manager nothing brings a covered window back: an order's area over the whole
// screen hides the Console, and shaking the mouse over the area (left and right, quickly) brings it
// forward again, above the area.
TEST_F(ConsoleWindowTest, AWindowThatAnAreaCoversComesBackWhenTheMouseIsShakenOverTheArea)
{
    start(json{{"mode", "screen"}, {"locale", "en"}});
    ASSERT_TRUE(placedAt(kCentred));
    // The window as drawn, once its pages have settled.
    QImage before;
    ASSERT_TRUE(waitUntil(
        [&] {
            const QImage shot = gp::test::screenshot();
            const bool settled = !before.isNull() && sameDrawnPoints(before, shot, kCentred) > 0.99;
            before = shot;
            return settled;
        },
        10000));

    ASSERT_EQ(road->order("cover", json{{"text", {{"area", "a1"}, {"content", "Covered"}}}}), json({{"ret", "ok"}}));
    double shown = 1;
    EXPECT_TRUE(waitUntil([&] { return (shown = sameDrawnPoints(before, gp::test::screenshot(), kCentred)) < 0.5; }))
        << "the area did not cover the window: " << shown * 100 << "% of it still shown";

    // Below the window, over the area only.
    QStringList shake{QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("700"),
                      QStringLiteral("950")};
    for (int turn = 0; turn < 8; ++turn)
        shake << QStringLiteral("sleep") << QStringLiteral("0.05") << QStringLiteral("mousemove")
              << QStringLiteral("--sync") << QString::number(turn % 2 ? 700 : 1200) << QStringLiteral("950");
    EXPECT_TRUE(waitUntil(
        [&] {
            QProcess::execute(QStringLiteral("xdotool"), shake);
            return waitUntil([&] { return (shown = sameDrawnPoints(before, gp::test::screenshot(), kCentred)) > 0.9; },
                             2000);
        },
        15000))
        << "the window stays covered: " << shown * 100 << "% of it shown";
    EXPECT_TRUE(road->logged(QStringLiteral("[CONSOLE] restore by renderer shake")));
}

} // namespace
