// The installed Console, online on a private mosquitto, under what a careless or hostile sender
// does: orders over the packet limit (one of them retained), envelopes that do not parse, orders for
// areas that do not exist, large orders, and a burst of a thousand orders. The Console survives,
// answers each order it can (or logs the reply the rate limit held back), keeps its files small and
// gives its memory back.
#include "console_road.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <iostream>
#include <memory>

using gp::test::ConsoleRoad;
using gp::test::waitUntil;
using nlohmann::json;

namespace {

// Just over the device's packet limit of 1 MiB; mid first, as senders write it.
std::string oversizedOrder(const std::string &mid)
{
    return R"({"mid":")" + mid + R"(","data":{"text":{"area":"a1","content":")" + std::string(1 << 20, 'x') + R"("}}})";
}

std::unique_ptr<ConsoleRoad> road;
std::string roadError;

class LoadEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        try {
            road = std::make_unique<ConsoleRoad>(json::object());
            // Delivered again at every subscription: it used to keep the device offline for good.
            if (!road->observer.publish(road->topic("order/server"), oversizedOrder("big-retained"), 1, 5000, true))
                throw std::runtime_error("cannot publish the retained order");
            roadError = road->startConsole().toStdString();
        } catch (const std::exception &error) {
            roadError = error.what();
        }
    }
    void TearDown() override { road.reset(); }
};

const bool environmentRegistered = (::testing::AddGlobalTestEnvironment(new LoadEnvironment), true);

class OrderLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(road && roadError.empty()) << roadError;
        ASSERT_EQ(road->console.state(), QProcess::Running) << "the Console ended in an earlier test";
    }

    static int count(const QString &text, const QString &in) { return int(in.count(text)); }

    // Resident anonymous memory (heap and the like, not mapped files) of the Console process, in MiB.
    static double rssMiB()
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(road->console.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("RssAnon:\\s+(\\d+) kB")).match(QString::fromLatin1(status.readAll()));
        return m.hasMatch() ? m.captured(1).toDouble() / 1024 : -1;
    }

    // Publishes at once, as a burst; QoS 0 like `mosquitto_pub -l`.
    static void burst(const std::vector<std::string> &payloads)
    {
        for (const std::string &payload : payloads)
            ASSERT_TRUE(road->observer.publish(road->topic("order/server"), payload, 0));
    }
};

TEST_F(OrderLoad, OversizedOrdersAreAnsweredAndTheDeviceStaysOnline)
{
    const json retained = road->answer("big-retained");
    EXPECT_EQ(retained.value("ret", ""), "error") << retained;
    // Cleared, so no later subscription meets it again.
    ASSERT_TRUE(road->observer.publish(road->topic("order/server"), "", 1, 5000, true));

    ASSERT_TRUE(road->observer.publish(road->topic("order/server"), oversizedOrder("big-live"), 1));
    const json live = road->answer("big-live");
    EXPECT_EQ(live.value("ret", ""), "error") << live;
    EXPECT_NE(live.value("msg", "").find("message too large"), std::string::npos) << live;
    EXPECT_EQ(road->order("after-big", {{"text", {{"area", "a1"}, {"content", "still here"}}}}), json({{"ret", "ok"}}));
    EXPECT_EQ(road->events("offline"), 0);
}

TEST_F(OrderLoad, EnvelopesThatDoNotParseAreAnswered)
{
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bad-cut", R"({"mid":"bad-cut","data":{"text":)"},
        {"bad-number", R"({"mid":"bad-number","data":{"text":{"area":"a1","content":1e400}}})"},
        {"bad-depth", R"({"mid":"bad-depth","data":)" + deep + "}"},
    };
    for (const auto &[mid, payload] : cases)
        ASSERT_TRUE(road->observer.publish(road->topic("order/server"), payload, 1));
    for (const auto &[mid, payload] : cases) {
        const json answer = road->answer(mid);
        EXPECT_EQ(answer.value("ret", ""), "error") << mid << ": " << answer;
    }
}

TEST_F(OrderLoad, OrdersForMissingAreasLeaveThePreferencesAlone)
{
    ASSERT_EQ(road->order("prefs-first", {{"text", {{"area", "a1"}, {"content", "x"}}}}), json({{"ret", "ok"}}));
    ASSERT_TRUE(waitUntil([] { return QFileInfo(road->preferencesFile()).size() > 0; }, 5000));
    const qint64 before = QFileInfo(road->preferencesFile()).size();
    const std::string content(100'000, 'z');
    for (int i = 0; i < 10; ++i) {
        const std::string area = "nowhere" + std::to_string(i);
        EXPECT_EQ(road->order("prefs-" + area, {{"text", {{"area", area}, {"content", content}}}}),
                  json({{"ret", "error"}, {"msg", "no area " + area}}));
    }
    // A later accepted order writes the file again: what it holds now is all it keeps.
    ASSERT_EQ(road->order("prefs-last", {{"text", {{"area", "a1"}, {"content", "y"}}}}), json({{"ret", "ok"}}));
    ASSERT_TRUE(road->logged(QStringLiteral("content area=a1 -> renderer ok")));
    EXPECT_TRUE(waitUntil([&] { return QFileInfo(road->preferencesFile()).size() < before + 4096; }, 5000))
        << "the preferences grew from " << before << " to " << QFileInfo(road->preferencesFile()).size() << " bytes";
}

TEST_F(OrderLoad, LargeOrdersGiveTheirMemoryBackAndAreLoggedByTheirHead)
{
    const QString done = QStringLiteral("content area=a1 -> renderer ok");
    auto largeOrders = [](const std::string &prefix, int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            // Each order a different text, so no page is shared between them.
            std::string content(900'000, char('a' + i % 26));
            content.replace(0, 12, prefix + std::to_string(100000 + i));
            out.push_back(
                json{{"mid", prefix + std::to_string(i)}, {"data", {{"text", {{"area", "a1"}, {"content", content}}}}}}
                    .dump());
        }
        return out;
    };
    const QString limited = QStringLiteral("publish rate limited: order");
    const int limitedBefore = count(limited, road->devLog());
    // Warm-up: caches and pools the Console keeps anyway.
    int shown = count(done, road->devLog());
    burst(largeOrders("warm", 10));
    ASSERT_TRUE(waitUntil([&] { return count(done, road->devLog()) >= shown + 10; }, 120000));
    const double baseline = rssMiB();
    const qint64 logBefore = road->devLog().toUtf8().size();

    shown = count(done, road->devLog());
    burst(largeOrders("large", 100));
    ASSERT_TRUE(waitUntil([&] { return count(done, road->devLog()) >= shown + 100; }, 300000))
        << "not every large order was shown";
    const double peak = rssMiB();
    // Back near its level: the orders, their pages and their log lines are not held.
    double now = peak;
    EXPECT_TRUE(waitUntil([&] { return (now = rssMiB()) < baseline + 32; }, 30000))
        << "baseline " << baseline << " MiB, after the burst " << peak << " MiB, now " << now << " MiB";
    std::cout << "[ MEMORY   ] Console anonymous RSS: " << baseline << " MiB before, " << peak
              << " MiB after 100 orders of 0.9 MB, " << now << " MiB settled\n";
    const qint64 logGrowth = road->devLog().toUtf8().size() - logBefore;
    EXPECT_LT(logGrowth, 5 * 1024 * 1024) << "100 large orders added " << logGrowth << " bytes of log";
    // Every answer has gone out or was held back (the library logs that on its own thread) before the
    // next test counts its own.
    EXPECT_TRUE(waitUntil(
        [&] {
            int answered = 0;
            for (const auto &[mid, data] : road->answers())
                answered += mid.rfind("warm", 0) == 0 || mid.rfind("large", 0) == 0;
            return answered + count(limited, road->devLog()) - limitedBefore >= 110;
        },
        30000));
}

// Last: it spends the order topic's rate limit for the next minute.
TEST_F(OrderLoad, ABurstOfAThousandOrdersIsSurvivedAndEveryOrderAnsweredOrRateLimited)
{
    const int limitedBefore = count(QStringLiteral("publish rate limited: order"), road->devLog());
    std::vector<std::string> payloads;
    for (int i = 0; i < 1000; ++i)
        payloads.push_back(json{{"mid", "burst-" + std::to_string(i)},
                                {"data", {{"text", {{"area", "a1"}, {"content", "order " + std::to_string(i)}}}}}}
                               .dump());
    burst(payloads);
    int answered = 0, limited = 0;
    auto settled = [&] {
        answered = 0;
        for (const auto &[mid, data] : road->answers())
            answered += mid.rfind("burst-", 0) == 0;
        limited = count(QStringLiteral("publish rate limited: order"), road->devLog()) - limitedBefore;
        return answered + limited >= 1000 || road->console.state() != QProcess::Running;
    };
    EXPECT_TRUE(waitUntil(settled, 300000)) << answered << " answered, " << limited << " held back by the rate limit";
    ASSERT_EQ(road->console.state(), QProcess::Running) << "the Console died in the burst";
    EXPECT_EQ(answered + limited, 1000);
    for (const auto &[mid, data] : road->answers())
        if (mid.rfind("burst-", 0) == 0)
            EXPECT_EQ(data, json({{"ret", "ok"}})) << mid;
}

} // namespace
