// Error reports and the device profile against a loopback cloud: what is sent, what is removed
// from the text, and what is kept when the cloud says no.
#include "base/clock.h"
#include "core/content/cloud_hosts.h"
#include "core/reports/device_profile.h"
#include "core/reports/experience_reporter.h"
#include "platform/preference_store.h"

#include "fake_cloud.h"
#include "qt_test_support.h"

#include <QElapsedTimer>

#include <nlohmann/json.hpp>

using gp::test::runTask;
using gp::test::TempHome;

namespace {

// Each row goes through sanitize and is compared as a whole string, so a row also fixes the
// spacing and punctuation left around a mark. The three checks after the table cover length, which
// is counted in UTF-8 bytes and not in characters.
TEST(ExperienceReporter, SanitizeRemovesSecretsPathsAndAddresses)
{
    struct Case {
        const char *in, *out;
    };
    // A credential's name and value become one mark. The value ends at a space, a semicolon or a
    // comma: "password=hunter2;next" keeps ";next". In the JSON row the match also takes the
    // closing quote and brace, so just the opening {" stays in front of the mark. Folder names
    // count only as whole parts of a path: "/root alone" is masked, "/rooted" is not. Runs of
    // whitespace shrink to one space and the ends are trimmed.
    const Case cases[] = {
        {"Authorization: Bearer abc.def", "[credential] [redacted]"},
        {"password=hunter2;next", "[credential];next"},
        {"C:\\Users\\bob\\app.log | x", "[path] | x"},
        {"/home/bob/x y", "[path] y"},
        {"a\r\n\tb   c ", "a b c"},
        {"agentToken=abc123 device_secret: s3 mqtt_password=p,ok", "[credential] [credential] [credential],ok"},
        {"{\"mqtt_password\":\"pw\"} end", "{\"[credential] end"},
        {"token=1 refresh_token=2 product_secret=3", "[credential] [credential] [credential]"},
        {"at /root/.config/x and /opt/glimmerpane/console and /tmp/gp_ota_1/pkg.zip",
         "at [path] and [path] and [path]"},
        {"/root alone", "[path] alone"},
        {"/rooted /optional /tmpfile stay", "/rooted /optional /tmpfile stay"},
        {"mail ann.lee+x@mail.example.com now", "mail [account] now"},
        {"plain text stays", "plain text stays"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ExperienceReporter::sanitize(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;

    // One byte per character here, so 9000 characters are cut to exactly 8000.
    EXPECT_EQ(ExperienceReporter::sanitize(QString(9000, u'a')).size(), 8000);
    // This character takes three bytes in UTF-8, so the text is 9000 bytes. 2666 characters make
    // 7998 bytes, and one more would make 8001.
    const QString threeByte(3000, QChar(0x5149));
    const QString cut = ExperienceReporter::sanitize(threeByte);
    EXPECT_EQ(cut.toUtf8().size(), 7998) << "cut before the character that would pass 8000 bytes";
    // The last character takes four bytes in UTF-8 and two units in a QString. 7999 + 4 is over
    // the limit, so it goes as a whole; keeping one unit would leave half a surrogate pair.
    const QString astral = QString(7999, u'a') + QString::fromUcs4(U"\U0001F600");
    EXPECT_EQ(ExperienceReporter::sanitize(astral), QString(7999, u'a')) << "never inside a character";
}

// Gives each case fresh preferences, a fresh run log, a loopback cloud and a clock that moves only
// when told. Members are built in the order they are declared and before SetUp runs, so the
// temporary home and the cloud exist when the log and the host are set.
class CloudServicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PreferenceStore::resetInstance();
        RunLog::reset();
        RunLog::init();
        // The host is process-wide state. It is kept here and put back in TearDown, or later tests
        // would talk to a cloud that is gone.
        previousHost = cloudApplicationHost();
        setCloudApplicationHost(QStringLiteral("http://127.0.0.1:%1").arg(cloud.port()));
        // By default the probe gets a 404 and the report is accepted. A case replaces one of these
        // replies to test another answer.
        cloud.reply("/api/application/client/edition/", {404, {}, ""});
        cloud.reply("/api/application/report/", {200, {}, R"({"code":200})"});
    }
    void TearDown() override
    {
        setCloudApplicationHost(previousHost);
        PreferenceStore::resetInstance();
        RunLog::reset();
    }

    // Each report in its own minute: the rate limit is not what these cases test.
    bool report(const QString &summary, const QString &type, int code = 0)
    {
        clock.advanceMs(61'000);
        return runTask(ExperienceReporter::report(summary, type, code), 15000);
    }

    TempHome home;
    gptest::FakeCloud cloud;
    QString previousHost;
    // Each case later than the last, so reports of earlier cases do not count against its limit.
    static qint64 nextStart()
    {
        static qint64 start = 1'700'000'000'000;
        // The static value lives as long as the process, so it grows from case to case:
        // 1'701'000'000'000 for the first, 1'702'000'000'000 for the second. The step is over
        // eleven days in milliseconds, far more than the minute in which reports are counted.
        return start += 1'000'000'000;
    }
    // Must stay above the ScopedClock, which refers to it: members are destroyed in reverse order,
    // so the scope ends while the clock still exists.
    ManualClock clock{nextStart()};
    ScopedClock scoped{clock};
};

TEST_F(CloudServicesTest, ReportsAreProbedSanitizedAndPosted)
{
    EXPECT_TRUE(report(QStringLiteral("crash in /home/ann/x secret=abc"), QStringLiteral("tessary"), 7));
    const auto posts = cloud.requests("/api/application/report/");
    // ASSERT and not EXPECT, because the next lines index into the list.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    // The code and the type given to report() travel in the query; the text goes in the body.
    EXPECT_EQ(posts[0].query, "name=glimmerpane&client=windows&type=tessary&code=7&edition=1.0.2");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    // Compared as parsed JSON, so key order and spacing do not matter, but an extra field would
    // fail. The text is built from type, system, edition and the sanitized summary.
    EXPECT_EQ(nlohmann::json::parse(posts[0].body),
              (nlohmann::json{{"desc", "tessary | linux | app 1.0.2 | crash in [path] [credential]"}}));
    const auto probes = cloud.requests("/api/application/client/edition/");
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].query, "name=glimmerpane&client=remote") << "any answer to the probe is enough";

    // Types outside the pattern become "other".
    EXPECT_TRUE(report(QStringLiteral("x"), QStringLiteral("a/b")));
    EXPECT_TRUE(report(QStringLiteral("x"), QStringLiteral("seventeen_chars_x")));
    // The cloud keeps its earlier requests, so index 0 is still the first report and the two new
    // ones are at 1 and 2.
    const auto typed = cloud.requests("/api/application/report/");
    ASSERT_EQ(typed.size(), 3u);
    EXPECT_EQ(typed[1].param("type"), "other");
    EXPECT_EQ(typed[2].param("type"), "other");

    // Answers the cloud did not accept.
    for (const char *body : {R"({"code":500})", "not json", R"({"code":"200"})"}) {
        // The last of these bodies has "200" as a string: the answer's code has to be the number
        // 200.
        cloud.reply("/api/application/report/", {200, {}, body});
        EXPECT_FALSE(report(QStringLiteral("x"), QStringLiteral("t"))) << body;
    }
    // The body says 200 but the HTTP status is 502: both have to be good for a report to count as
    // accepted.
    cloud.reply("/api/application/report/", {502, {}, R"({"code":200})"});
    EXPECT_FALSE(report(QStringLiteral("x"), QStringLiteral("t")));
}

TEST_F(CloudServicesTest, NothingIsSentWhenOffNegativeUnreachableOrTooOften)
{
    EXPECT_FALSE(report(QStringLiteral("x"), QStringLiteral("t"), -1));
    runTask(ExperienceReporter::setEnabled(false));
    EXPECT_FALSE(ExperienceReporter::enabled());
    EXPECT_FALSE(report(QStringLiteral("x"), QStringLiteral("t")));
    // Asked without a path, so it covers the probe as well: neither the negative code nor the
    // switched-off reporter touches the network.
    EXPECT_TRUE(cloud.requests().empty());
    // Switched on again, or the next checks would pass for the wrong reason.
    runTask(ExperienceReporter::setEnabled(true));

    // A cloud that does not answer the probe within 3 s: false, no POST.
    cloud.reply("/api/application/client/edition/", {200, {}, "{}", 10'000});
    // Measures real time, which the manual clock does not follow.
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(report(QStringLiteral("x"), QStringLiteral("t")));
    // 6 s lies between the 3 s probe limit and the 10 s the cloud takes to answer, so a call that
    // waited for the answer would fail here.
    EXPECT_LT(timer.elapsed(), 6000);
    EXPECT_TRUE(cloud.requests("/api/application/report/").empty());

    // Within one minute only a few reports go out.
    cloud.reply("/api/application/client/edition/", {404, {}, ""});
    // Moves past the minute of the attempt above, so it cannot use up part of the limit tested
    // next.
    clock.advanceMs(61'000);
    int sent = 0;
    // Calls the reporter directly and not through report(), which would advance the clock. All ten
    // attempts fall into the same minute, and each true adds one to the sum.
    for (int i = 0; i < 10; ++i)
        sent += runTask(ExperienceReporter::report(QStringLiteral("loop"), QStringLiteral("t")), 15000);
    // The two bounds ask that some go out and some are held back, without fixing the exact limit.
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 10);
    // A report that was held back returns false and sends no POST, so the returned values and the
    // cloud's count must agree.
    EXPECT_EQ(cloud.requests("/api/application/report/").size(), size_t(sent));
}

TEST_F(CloudServicesTest, InstalledHooksLogAndReportCriticalErrorsWithoutWaiting)
{
    ExperienceReporter::install();
    clock.advanceMs(61'000);
    QElapsedTimer timer;
    timer.start();
    // After install() an ordinary qCritical is enough: it is logged as [FATAL] and reported with
    // the type "tessary".
    qCritical("widget failed at /home/ann/x");
    EXPECT_LT(timer.elapsed(), 500) << "the hook does not wait for the report";
    // The local log keeps the path as written; the posted text below has it masked.
    EXPECT_TRUE(gp::test::devLogHas(QStringLiteral("[FATAL] widget failed at /home/ann/x")));
    // The report is sent after qCritical has returned, so the test polls for it before it reads
    // the first request.
    ASSERT_TRUE(gp::test::waitUntil([&] { return !cloud.requests("/api/application/report/").empty(); }, 10000));
    const auto posted = cloud.requests("/api/application/report/");
    EXPECT_EQ(posted[0].param("type"), "tessary");
    EXPECT_EQ(nlohmann::json::parse(posted[0].body)["desc"], "tessary | linux | app 1.0.2 | widget failed at [path]");

    // Only the log line is checked here, with the "uncaught: " prefix that sets it apart from a
    // qCritical.
    ExperienceReporter::uncaught(QStringLiteral("Bad state: no device"));
    EXPECT_TRUE(gp::test::devLogHas(QStringLiteral("[FATAL] uncaught: Bad state: no device")));
}

TEST_F(CloudServicesTest, DeviceProfileIsFetchedCachedAndFallsBack)
{
    EXPECT_EQ(DeviceProfile::get(), DeviceProfile::fallback());
    // An id of 0 means no cloud identity, even with a code given.
    EXPECT_EQ(runTask(DeviceProfile::refresh(QStringLiteral("c"), 0)), DeviceProfile::fallback());
    EXPECT_TRUE(cloud.requests("/screen/device/info/").empty()) << "no cloud identity, no request";

    cloud.reply("/screen/device/info/", {200, {}, R"({"code":200,"data":{"name":"Lobby","remark":null}})"});
    // The space and the & have to be escaped in the query. Unescaped, the & would end the code at
    // "a b" and start another parameter.
    const DeviceProfile lobby = runTask(DeviceProfile::refresh(QStringLiteral("a b&c"), 42), 15000);
    // A null remark is accepted and becomes an empty string; it does not make the profile
    // unusable.
    EXPECT_EQ(lobby, (DeviceProfile{QStringLiteral("Lobby"), QString()}));
    EXPECT_EQ(DeviceProfile::get(), lobby);
    const auto asked = cloud.requests("/screen/device/info/");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].param("id"), "42");
    EXPECT_EQ(asked[0].param("code"), "a b&c");
    EXPECT_TRUE(gp::test::devLogHas(QStringLiteral("[PROFILE] fetched: Lobby")));

    // Refusals and failures keep the cached profile and leave a line each.
    cloud.reply("/screen/device/info/", {200, {}, R"({"code":403,"msg":"no"})"});
    // Refresh returns the cached profile, not an empty one, when the cloud refuses. The empty code
    // does not stop the request, since the id is set.
    EXPECT_EQ(runTask(DeviceProfile::refresh(QString(), 42), 15000), lobby);
    EXPECT_TRUE(gp::test::devLogHas(QStringLiteral("[PROFILE] fetch rejected: http 200 code=403")));
    cloud.reply("/screen/device/info/", {500, {}, "oops"});
    EXPECT_EQ(runTask(DeviceProfile::refresh(QString(), 42), 15000), lobby);
    // The body holds no code to print, so the line shows a dash.
    EXPECT_TRUE(gp::test::devLogHas(QStringLiteral("[PROFILE] fetch rejected: http 500 code=-")));
    // With status 200 an unreadable body is logged as a failure, not as a refusal.
    cloud.reply("/screen/device/info/", {200, {}, "not json"});
    EXPECT_EQ(runTask(DeviceProfile::refresh(QString(), 42), 15000), lobby);
    EXPECT_TRUE(gp::test::devLogHas(QStringLiteral("[PROFILE] fetch failed: ")));

    // Only a name stored is no profile.
    runTask(PreferenceStore::instance().remove(QString::fromLatin1(DeviceProfile::kRemarkKey)));
    EXPECT_EQ(DeviceProfile::get(), DeviceProfile::fallback());
}

} // namespace
