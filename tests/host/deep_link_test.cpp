/*
 * Passes links to DeepLink as program arguments and checks what they leave behind: a JSON text in
 * the preference store, a "[LINK]" line in the day's log and a call of the hook. Handling finishes
 * through the event loop, so the tests for accepted links wait until the hook has counted up
 * before they read the store or the log. The fixture resets the store and the log around each
 * test, so that no test sees what another one left.
 */
#include "core/links/deep_link.h"
#include "base/run_log.h"
#include "platform/preference_store.h"

#include "qt_test_support.h"

#include <QFile>
#include <QUrl>

using gp::test::TempHome;
using gp::test::waitUntil;

namespace {

class DeepLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PreferenceStore::resetInstance();
        RunLog::reset();
        RunLog::init();
    }
    void TearDown() override
    {
        // The tests' hooks hold a reference to a counter on the test's stack, so the hook must be
        // gone before a later link could call it.
        DeepLink::remoteLinkHook = nullptr;
        PreferenceStore::resetInstance();
        RunLog::reset();
    }

    // A log file that cannot be opened reads as empty text: checks for a line then fail, and the
    // check for no "[LINK]" line holds.
    QString devLog() const
    {
        QFile file(RunLog::folder() + QStringLiteral("/dev-") + RunLog::_dayOf(QDateTime::currentDateTime())
                   + QStringLiteral(".log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Gives nothing both for a missing key and for text that is not JSON; a test that must tell
    // the two apart asks the store's contains() instead.
    std::optional<Json> stored(const char *key)
    {
        const auto text = PreferenceStore::instance().getString(QString::fromLatin1(key));
        return text ? parseJson(*text) : std::nullopt;
    }

    TempHome home;
};

QString commandLink(const QString &command)
{
    // Encoding keeps "&", "=", "+" or "#" in a command from being read as part of the link; {"a
    // b"} becomes %7B%22a%20b%22%7D. The result is plain ASCII, so Latin-1 loses nothing.
    return QStringLiteral("glimmerpane://remote/run?id=A1B2&command=")
           + QString::fromLatin1(QUrl::toPercentEncoding(command));
}

TEST_F(DeepLinkTest, ScreenLinksStoreIdAndAddressAndCallTheHook)
{
    int calls = 0;
    DeepLink::remoteLinkHook = [&] { ++calls; };
    DeepLink::handleArguments(
        {QStringLiteral("--via-launcher"), QStringLiteral("glimmerpane://remote?id=A1B2&lip=192.168.1.20")});
    ASSERT_TRUE(waitUntil([&] { return calls == 1; })) << "the hook runs after the write";
    EXPECT_EQ(*stored("remote.pendingScreen"), (Json{{"id", "A1B2"}, {"lip", "192.168.1.20"}}));
    EXPECT_TRUE(devLog().contains(QStringLiteral("[LINK] glimmerpane://remote id=A1B2 lip=192.168.1.20")));

    // Without a lip, and with the scheme and host in capitals (the path "/x" is a screen link too).
    DeepLink::handleArguments({QStringLiteral("GLIMMERPANE://Remote/x?id=C3&id=D4")});
    ASSERT_TRUE(waitUntil([&] { return calls == 2; }));
    // The second link replaces the whole entry: the address stored by the first is not carried
    // over but becomes an empty text.
    EXPECT_EQ(*stored("remote.pendingScreen"), (Json{{"id", "D4"}, {"lip", ""}}))
        << "the last value of a repeated name counts";
}

TEST_F(DeepLinkTest, RunAndCommandLinksStoreTheCommandUnchanged)
{
    int calls = 0;
    DeepLink::remoteLinkHook = [&] { ++calls; };
    const QString command = QStringLiteral(R"({"image":{"url":"http://x/a b.png","area":"a1"}})");
    DeepLink::handleArguments({commandLink(command)});
    // The stored copy changes at once; the hook comes once the write is on disk.
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    // The command is stored as nested JSON, not as a text holding JSON, so it is compared in
    // parsed form.
    EXPECT_EQ(*stored("remote.pendingCommand"), (Json{{"id", "A1B2"}, {"command", *parseJson(command)}}));
    EXPECT_TRUE(devLog().contains(QStringLiteral("[LINK] remote command pending id=A1B2")));

    // "+" is a blank in a query component.
    const auto parsed = DeepLink::parseRemoteCommand(
        QUrl(QStringLiteral("glimmerpane://remote/command?id=1&command=%7B%22text%22:%22a+b%22%7D")));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (Json{{"text", "a b"}}));
}

TEST_F(DeepLinkTest, LinksWithRawJsonAndBlanksAreTaken)
{
    // Links typed or pasted by hand: braces, quotes and blanks as they stand.
    struct Case {
        const char *link;
        const char *command;
    };
    const Case cases[] = {
        {R"(glimmerpane://remote/run?id=A1B2&command={"image":{"url":"http://x/a.png"}})",
         R"({"image":{"url":"http://x/a.png"}})"},
        {R"(glimmerpane://remote/command?id=A1B2&command={"text":{"content":"hello world"}})",
         R"({"text":{"content":"hello world"}})"},
        {R"(glimmerpane://remote/run?command={"text":"a%20b|c"}&id=A1B2)", R"({"text":"a b|c"})"},
    };
    int calls = 0;
    DeepLink::remoteLinkHook = [&] { ++calls; };
    for (const Case &c : cases) {
        // Without this, a link that stored nothing could pass on the value of the case before it.
        gp::test::runTask(PreferenceStore::instance().remove(QStringLiteral("remote.pendingCommand")));
        // Counting from here keeps one failed case from upsetting the wait of the next.
        const int before = calls;
        DeepLink::handleArguments({QString::fromUtf8(c.link)});
        const Json expected = {{"id", "A1B2"}, {"command", *parseJson(QString::fromUtf8(c.command))}};
        EXPECT_TRUE(waitUntil([&] { return calls == before + 1; })) << c.link;
        EXPECT_EQ(stored("remote.pendingCommand"), expected) << c.link;
    }
}

TEST_F(DeepLinkTest, InvalidLinksAreIgnoredSilently)
{
    const QString open = QStringLiteral(R"({"text":")"), close = QStringLiteral(R"("})");
    // The frame takes 9 + 2 characters, so 16373 times "x" fill it to 16384. The limit counts the
    // decoded command: its 7 encoded signs make it 16398 characters in the link, and it is still
    // accepted.
    const QString exact = open + QString(16384 - open.size() - close.size(), QLatin1Char('x')) + close;
    const QString tooLong = open + QString(16385 - open.size() - close.size(), QLatin1Char('x')) + close;
    ASSERT_EQ(exact.size(), 16384);
    EXPECT_TRUE(DeepLink::parseRemoteCommand(QUrl(commandLink(exact)))) << "exactly 16384 characters is accepted";

    struct Case {
        const char *why;
        QString link;
    };
    const Case cases[] = {
        {"two members", commandLink(QStringLiteral(R"({"image":{},"text":{}})"))},
        {"system", commandLink(QStringLiteral(R"({"system":"restart"})"))},
        {"cache", commandLink(QStringLiteral(R"({"cache":{}})"))},
        {"an array", commandLink(QStringLiteral(R"([{"image":{}}])"))},
        {"too long", commandLink(tooLong)},
        {"not JSON", commandLink(QStringLiteral("{image"))},
        {"no command", QStringLiteral("glimmerpane://remote/run?id=A1B2")},
        {"empty id", QStringLiteral("glimmerpane://remote?id=&lip=1.2.3.4")},
        {"other host", QStringLiteral("glimmerpane://other?id=A1B2")},
        {"other scheme", QStringLiteral("https://remote?id=A1B2")},
        {"not a link", QStringLiteral("--hidden")},
    };
    for (const Case &c : cases)
        DeepLink::handleArguments({c.link});
    // An ignored link gives no signal to wait for, so a wrongly started write gets 100 ms to show
    // itself.
    gp::test::processEventsFor(100);
    EXPECT_FALSE(PreferenceStore::instance().contains(QStringLiteral("remote.pendingCommand")));
    EXPECT_FALSE(PreferenceStore::instance().contains(QStringLiteral("remote.pendingScreen")));
    EXPECT_FALSE(devLog().contains(QStringLiteral("[LINK]")));
}

} // namespace
