// Content and cache orders on a service with real parts: each order's page in the media cache, the
// loopback page address the renderer is given, the saved content and parameters, the content event,
// pages built again from a saved key, and the cache switch and clearing.
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "core/content/local_server.h"
#include "core/content/media_cache.h"
#include "core/content/templates.h"
#include "base/app_paths.h"
#include "port_blocks.h"
#include "service_fixture.h"

using namespace gp::test;

namespace {

// Adds a media cache folder and a running local server to the service fixture. The helpers tie
// three views of one content together: the key the service saves, the file the page is stored in
// and the loopback address the renderer is given.
class ContentOrdersTest : public ServiceFixture {
protected:
    // The base set-up comes first because the temporary home used below belongs to it. The program
    // path is then moved into that home before the cache is reset and the server started, so both
    // begin with the test's folder.
    void SetUp() override
    {
        ServiceFixture::SetUp();
        // The media cache lies beside the program: here, inside the temporary home.
        AppPaths::setProgramPathOverride(home.path(QStringLiteral("app/Console")));
        MediaCache::reset();
        startLocalServer();
        attachDevice();
        setLayout(twoAreas());
    }
    // The service goes first, while the server and the cache it works with still exist. The
    // program path is put back last, so the earlier steps still see the temporary home.
    void TearDown() override
    {
        ServiceFixture::TearDown();
        LocalServer::resetInstance();
        MediaCache::reset();
        AppPaths::setProgramPathOverride({});
    }
    // Gives the path a page has for a key without checking that it exists. Tests use it to look
    // for a page and also to block its place with a folder.
    static QString pageFile(const QString &key)
    {
        return MediaCache::dir() + u'/' + MediaCache::keyOf(key) + QStringLiteral(".html");
    }
    // The address comes from a task of the running local server, so this needs the server that
    // SetUp starts.
    static QString pageAddress(const QString &key) { return runTask(LocalServer::instance())->pluginUrl(key); }
    // Returns the bytes of the stored page, or an empty array when it cannot be opened. A missing
    // page therefore fails a check for contained text instead of stopping the test.
    QByteArray page(const QString &key) const
    {
        QFile file(pageFile(key));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // An area without content gives a null value, which is unequal to the objects the tests
    // expect.
    Json saved(const char *area) const { return config->contents.value(area, Json()); }
};

// One row of the content table: an order and the traces it must leave in the saved content, the
// saved parameters and the page.
struct ContentCase {
    const char *name;
    Json order;
    const char *area;     // where it shows
    std::string key;      // the saved key
    const char *paramKey; // member of the saved parameters
    const char *inPage;   // a text the built page holds
};

TEST_F(ContentOrdersTest, EachContentTypeBecomesAPageAtItsKey)
{
    const std::string media = "http://media.test/clip/a.png";
    // The keys follow from the orders. For the a2 image, the area member is taken out and the rest
    // keeps its member order, so url stands before fit. Within the page the media address is
    // percent-encoded and its ampersands are written as HTML entities, hence the "&amp;area=a2" in
    // the expected text.
    const std::vector<ContentCase> cases = {
        {"short text form in the default area", Json{{"text", "Hello"}}, "a1", R"(tpl://text/{"content":"Hello"})",
         "text_a1", "Hello"},
        {"a play word is text for a text order", Json{{"text", "play"}}, "a1", R"(tpl://text/{"content":"play"})",
         "text_a1", "play"},
        {"image in a2, area member dropped from the key",
         Json{{"image", {{"area", "a2"}, {"url", media}, {"fit", "cover"}}}}, "a2",
         R"(tpl://image/{"url":"http://media.test/clip/a.png","fit":"cover"})", "image_a2",
         "/media/?url=http%3A%2F%2Fmedia.test%2Fclip%2Fa.png&amp;area=a2"},
        {"an area list falls back to the default area", Json{{"image", {{"area", {"a1", "a2"}}, {"url", media}}}}, "a1",
         R"(tpl://image/{"url":"http://media.test/clip/a.png"})", "image_a1", "&amp;area=a1"},
        {"video with a real and an integer", Json{{"video", {{"url", "http://m/v.mp4"}, {"volume", 0.5}, {"loop", 1}}}},
         "a1", R"(tpl://video/{"url":"http://m/v.mp4","volume":0.5,"loop":1})", "video_a1", "http%3A%2F%2Fm%2Fv.mp4"},
        {"audio short form", Json{{"audio", "http://m/s.mp3"}}, "a1", R"(tpl://audio/{"url":"http://m/s.mp3"})",
         "audio_a1", "s.mp3"},
        {"document", Json{{"document", {{"url", "http://m/d.pdf"}, {"area", "a2"}}}}, "a2",
         R"(tpl://document/{"url":"http://m/d.pdf"})", "document_a2", "d.pdf"},
        {"a page address is passed on unchanged", Json{{"image", "http://m/view?id=3"}}, "a1",
         R"(tpl://image/{"url":"http://m/view?id=3"})", "image_a1", "http://m/view?id=3"},
        {"quotes and controls in the key", Json{{"text", "a\"b\\c\nd\x01"}}, "a1",
         "tpl://text/{\"content\":\"a\\\"b\\\\c\\nd\\u0001\"}", "text_a1", "a"},
    };
    for (const ContentCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share areas and types, such as the first two with a1 and text, so events recorded
        // for an earlier row are dropped before the order.
        published.clear();
        const QString key = QString::fromStdString(c.key);
        EXPECT_EQ(order(c.order), ok());
        // What is saved is the key and not the loopback address, so the page can be built again
        // later from the key alone.
        EXPECT_EQ(saved(c.area), (Json{{"url", c.key}}));
        const Json *params = jsonMember(config->contentParams, c.paramKey);
        // Stops here when the member is missing, because the next line dereferences the pointer.
        ASSERT_TRUE(params);
        EXPECT_EQ(contentKey(key.section(u'/', 2, 2), *params), key) << params->dump();
        EXPECT_TRUE(page(key).contains(c.inPage)) << page(key).toStdString();
        const std::optional<DisplaySpec> spec = internals.specs().value(QString::fromLatin1(c.area));
        ASSERT_TRUE(spec);
        // The live spec differs from the saved content: it holds the address the renderer can
        // load.
        EXPECT_EQ(spec->url, pageAddress(key));
        EXPECT_TRUE(spec->cache);
        const std::string type = key.section(u'/', 2, 2).toStdString();
        EXPECT_TRUE(hasEvent(Json{{"name", "content"}, {"data", {{"area", c.area}, {"type", type}}}}));
        // The renderer receives its command over a connection, so the test waits for it, up to 15
        // seconds.
        EXPECT_TRUE(waitReceived(QString::fromLatin1(c.area),
                                 Json{{"cmd", "display"}, {"spec", {{"url", spec->url.toStdString()}}}}, 15000));
        EXPECT_TRUE(serviceLogHas(QStringLiteral("content area=") + c.area + QStringLiteral(" -> renderer ok")));
    }

    // The page address really serves the page built for the key.
    const QString key = QStringLiteral(R"(tpl://text/{"content":"Hello"})");
    // Later rows have put other content in a1, so the text order is sent once more before its page
    // is fetched.
    order(Json{{"text", "Hello"}});
    QNetworkAccessManager net;
    QNetworkReply *reply = net.get(QNetworkRequest(QUrl(pageAddress(key))));
    ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    // The server must hand out the stored file byte for byte.
    EXPECT_EQ(reply->readAll(), page(key));
    reply->deleteLater();
}

// The page's file name comes from the key, and the key keeps the members in the order they were
// sent. The first two orders share one key and one file; the third has fit before url, which makes
// another key and a second file.
TEST_F(ContentOrdersTest, SameOrderSamePageOtherMemberOrderAnotherPage)
{
    order(Json::parse(R"({"image":{"url":"http://m/a.png","fit":"cover"}})"));
    order(Json::parse(R"({"image":{"url":"http://m/a.png","fit":"cover"}})"));
    order(Json::parse(R"({"image":{"fit":"cover","url":"http://m/a.png"}})"));
    QDir dir(MediaCache::dir());
    EXPECT_EQ(dir.entryList({QStringLiteral("*.html")}, QDir::Files).size(), 2);
}

TEST_F(ContentOrdersTest, CacheOffDropsTheCachedCopyAndIsSaved)
{
    const QString media = QStringLiteral("http://m/b.png");
    // A boolean, the text "0" and the word "off" must all switch caching off for this content.
    for (const Json &flag : {Json(false), Json("0"), Json("off")}) {
        SCOPED_TRACE(flag.dump());
        const QString cached = MediaCache::dir() + u'/' + MediaCache::fileName(media);
        QFile file(cached);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("png");
        // Closed before the order is sent, so the copy is complete on disk when the service comes
        // to delete it.
        file.close();
        EXPECT_EQ(order(Json{{"image", {{"url", media.toStdString()}, {"cache", flag}}}}), ok());
        // The key keeps the flag as it was sent, for example "cache":"off", so the three rounds
        // have three different keys.
        const std::string key =
            contentKey(QStringLiteral("image"), Json{{"url", media.toStdString()}, {"cache", flag}}).toStdString();
        // Beside the key the flag is saved in one form, the number 0, whichever spelling the order
        // used.
        EXPECT_EQ(saved("a1"), (Json{{"url", key}, {"cache", 0}}));
        EXPECT_FALSE(internals.specs().value(QStringLiteral("a1"))->cache);
        EXPECT_TRUE(page(QString::fromStdString(key)).contains("&amp;cache=0&amp;area=a1"));
        // Polled, because the copy is deleted in the background and may still be there when the
        // order is answered.
        EXPECT_TRUE(waitUntil([&] { return !QFile::exists(cached); })) << "cached copy kept";
    }
}

TEST_F(ContentOrdersTest, ACachedCopyThatCannotBeDeletedDoesNotFailTheOrder)
{
    // A folder by the cached copy's name cannot be deleted as a file.
    const QString media = QStringLiteral("http://m/stuck.png");
    const QString cached = MediaCache::dir() + u'/' + MediaCache::fileName(media);
    // The inner folder keeps the outer one from being empty, so it could not be removed as an
    // empty folder either.
    ASSERT_TRUE(QDir().mkpath(cached + QStringLiteral("/inside")));
    EXPECT_EQ(order(Json{{"image", {{"url", media.toStdString()}, {"cache", false}}}}), ok());
    // The content is shown with caching off although the old copy stays; the failed deletion
    // appears in the log alone.
    EXPECT_FALSE(internals.specs().value(QStringLiteral("a1"))->cache);
    EXPECT_TRUE(serviceLogHas(QStringLiteral("background work failed: Exception: cannot delete ") + cached));
}

TEST_F(ContentOrdersTest, RefusedContentOrders)
{
    struct Refusal {
        Json order;
        Json reply;
    };
    // For images and videos, words such as "play" and "zoomin" are control words and not
    // addresses. An object without the member that carries the content, url for an image and
    // content for a text, gets the same answer. A number or an array is no valid form at all.
    const std::vector<Refusal> refusals = {
        {Json{{"image", "play"}}, error("operation deprecated, use control")},
        {Json{{"video", "zoomin"}}, error("operation deprecated, use control")},
        {Json{{"image", {{"area", "a1"}, {"fit", "cover"}}}}, error("operation deprecated, use control")},
        {Json{{"text", {{"area", "a1"}, {"url", "x"}}}}, error("operation deprecated, use control")},
        {Json{{"audio", 5}}, error("invalid command")},
        {Json{{"document", Json::array({"x"})}}, error("invalid command")},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.order.dump());
        EXPECT_EQ(order(r.order), r.reply);
    }
    // Checked after the whole table, so no refused order may have left anything behind.
    EXPECT_TRUE(config->contentParams.empty());
    EXPECT_TRUE(config->contents.empty());

    // An unknown area is refused before anything is written for it.
    EXPECT_EQ(order(Json{{"text", {{"area", "a9"}, {"content", "x"}}}}), error("no area a9"));
    // The path is worked out from the key without the area, as a successful order would have built
    // it.
    EXPECT_FALSE(QFile::exists(pageFile(QStringLiteral(R"(tpl://text/{"content":"x"})"))));
    EXPECT_TRUE(config->contentParams.empty());
    EXPECT_FALSE(config->contents.contains("a9"));
    // The stored settings are checked as well as the ones in memory. A setting that was never
    // written reads as empty text.
    EXPECT_FALSE(store->getString(QStringLiteral("contentParams")).value_or(QString()).contains(QLatin1String("a9")));

    // Without any area nothing is written.
    setLayout(AreaLayout{});
    // The short form names no area and an empty layout has no default one, so this answer carries
    // no area name, unlike "no area a9" above.
    EXPECT_EQ(order(Json{{"text", "x"}}), error("no area"));
}

// What an area keeps saved is the parameters of its last content, whatever type came before.
TEST_F(ContentOrdersTest, AnAreaKeepsTheParametersOfItsLastContentOnly)
{
    // A long text goes into a1 first, so leftover parameters of a replaced content would be bulky.
    ASSERT_EQ(order(Json{{"text", {{"area", "a1"}, {"content", std::string(10000, 't')}}}}), ok());
    ASSERT_EQ(order(Json{{"image", {{"area", "a2"}, {"url", "http://media.test/b.png"}}}}), ok());
    ASSERT_EQ(order(Json{{"image", {{"area", "a1"}, {"url", "http://media.test/a.png"}}}}), ok());
    // The image in a1 replaces the text's parameters although its member has another name, text_a1
    // against image_a1. The entry of a2 is untouched.
    EXPECT_EQ(config->contentParams, Json({{"image_a2", {{"url", "http://media.test/b.png"}}},
                                           {"image_a1", {{"url", "http://media.test/a.png"}}}}));
    // The stored copy is polled, since it may be written later than the one in memory.
    EXPECT_TRUE(waitUntil([&] {
        return !store->getString(QStringLiteral("contentParams"))
                    .value_or(QString())
                    .contains(QLatin1String("text_a1"));
    }));
}

TEST_F(ContentOrdersTest, SavedKeyIsBuiltAgainOnRestore)
{
    const QString key = QStringLiteral(R"(tpl://image/{"url":"http://m/c.png","cache":"off"})");
    DisplaySpec saved;
    saved.url = key;
    // A value other than zero, to show below that the built page does not take over the saved
    // interval.
    saved.interval = 9;
    const DisplaySpec page = runTask(internals.materializeSpec(saved, QStringLiteral("a2")));
    EXPECT_EQ(page.url, pageAddress(key));
    // The saved spec does not set the flag itself; it comes from "cache":"off" inside the key.
    EXPECT_FALSE(page.cache);
    EXPECT_EQ(page.interval, 0);
    // The key names no area, so the a2 in the page comes from the argument of materializeSpec. The
    // local variable named page hides the helper, hence the explicit this.
    EXPECT_TRUE(this->page(key).contains("&amp;cache=0&amp;area=a2"));

    // In turn: no parameters, JSON that breaks off, an array where an object is needed, and an
    // unknown type. Each spec must come back unchanged, with a line in the log.
    for (const char *broken :
         {"tpl://image", R"(tpl://image/{"url":)", R"(tpl://image/["x"])", R"(tpl://nothing/{"url":"x"})"}) {
        SCOPED_TRACE(broken);
        DisplaySpec spec;
        spec.url = QString::fromUtf8(broken);
        EXPECT_EQ(runTask(internals.materializeSpec(spec, QStringLiteral("a1"))), spec);
        EXPECT_TRUE(serviceLogHas(QStringLiteral("tpl restore failed: ") + spec.url + u' '));
    }

    // A web address is left alone.
    DisplaySpec web;
    web.url = QStringLiteral("http://x/");
    EXPECT_EQ(runTask(internals.materializeSpec(web, QStringLiteral("a1"))), web);
}

TEST_F(ContentOrdersTest, AnOrderWhoseContentCannotBeSavedIsAnsweredWithTheFailure)
{
    // The settings folder becomes a file: every write of the settings fails as on a full disk.
    const QString folder = home.path(QStringLiteral("settings"));
    // A plain file under the folder's name makes it impossible to create files below that path. It
    // is closed when the lambda ends.
    const auto block = [&] {
        ASSERT_TRUE(QDir(folder).removeRecursively());
        QFile file(folder);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    };
    const auto unblock = [&] {
        ASSERT_TRUE(QFile::remove(folder));
        ASSERT_TRUE(QDir().mkpath(folder));
    };
    // Three ways to the settings: content with a built page, a plain web address, and a web order
    // whose address is a page key.
    const std::vector<std::pair<const char *, Json>> orders = {
        {"text order", Json{{"text", {{"area", "a1"}, {"content", "kept?"}}}}},
        {"web order", Json::parse(R"({"web":{"area":"a1","url":"http://example.invalid/p"}})")},
        {"web order with a page key", Json::parse(R"({"web":{"area":"a2","url":"tpl://text/{\"content\":\"k\"}"}})")},
    };
    for (const auto &[name, payload] : orders) {
        SCOPED_TRACE(name);
        block();
        const Json reply = order(payload);
        // The wording of the error is left open, but the answer must not be ok when nothing could
        // be saved.
        EXPECT_EQ(reply.value("ret", ""), "error") << reply.dump();
        unblock();
        // The same order must work once the folder is back, so a failed write leaves nothing that
        // blocks a repeat.
        EXPECT_EQ(order(payload), ok());
    }
}

TEST_F(ContentOrdersTest, APageKeyWhosePageCannotBeBuiltIsAnsweredWithTheFailure)
{
    openRenderer(QStringLiteral("a1"));
    const QString key = QStringLiteral(R"(tpl://text/{"content":"live"})");
    // A folder where the page would be written: the page cannot be stored.
    ASSERT_TRUE(QDir().mkpath(pageFile(key)));
    const Json web{{"web", {{"area", "a1"}, {"url", key.toStdString()}}}};
    const Json reply = order(web);
    EXPECT_EQ(reply.value("ret", ""), "error") << reply.dump();
    // The failed build must not leave a key in the saved content, where a restore would pick it
    // up.
    EXPECT_FALSE(config->contents.contains("a1"));

    ASSERT_TRUE(QDir(pageFile(key)).removeRecursively());
    // With the folder gone the same web order goes through the page: the renderer gets the
    // loopback address, while the key is what stays saved.
    EXPECT_EQ(order(web), ok());
    EXPECT_TRUE(waitReceived(QStringLiteral("a1"),
                             Json{{"cmd", "display"}, {"spec", Json{{"url", pageAddress(key).toStdString()}}}}));
    EXPECT_EQ(saved("a1"), (Json{{"url", key.toStdString()}}));
}

TEST_F(ContentOrdersTest, CacheOrders)
{
    // Puts a one-byte file with a chosen age into the cache.
    const auto put = [](const QString &name, int ageDays) {
        QFile file(MediaCache::dir() + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        // The byte must reach the file before its time is set, since a later write would move the
        // time back to now.
        file.flush();
        file.setFileTime(QDateTime::currentDateTime().addDays(-ageDays), QFileDevice::FileModificationTime);
    };
    // A negative age, an extra member beside clear, an unknown word, and a clear value that is
    // text.
    for (const char *invalid : {R"({"clear":-1})", R"({"clear":3,"x":1})", R"("maybe")", R"({"clear":"some"})"}) {
        SCOPED_TRACE(invalid);
        EXPECT_EQ(order(Json{{"cache", Json::parse(invalid)}}), error("invalid param: cache"));
    }

    put(QStringLiteral("old.png"), 5);
    put(QStringLiteral("new.png"), 1);
    // With a limit of 3 days the file aged 5 days goes and the one aged 1 day stays, so the count
    // is 1.
    EXPECT_EQ(order(Json::parse(R"({"cache":{"clear":3}})")), (Json{{"ret", "ok"}, {"cleared", 1}}));
    EXPECT_FALSE(QFile::exists(MediaCache::dir() + QStringLiteral("/old.png")));
    EXPECT_TRUE(serviceLogHas(QStringLiteral("cache clear 3d -> 1 files")));
    // The word is taken in capitals too and ignores age: it removes the new.png left by the order
    // before.
    EXPECT_EQ(order(Json{{"cache", "CLEAR"}}), (Json{{"ret", "ok"}, {"cleared", 1}}));
    EXPECT_TRUE(serviceLogHas(QStringLiteral("cache clear all -> 1 files")));

    // The switch: the same state answers without a count; a change reaches the renderers.
    openRenderer(QStringLiteral("a1"));
    EXPECT_EQ(order(Json{{"cache", "on"}}), ok());
    put(QStringLiteral("a.png"), 0);
    put(QStringLiteral("b.png"), 0);
    // Switching off also empties the cache. The earlier clearing left nothing behind, so the count
    // is exactly the two files just put there.
    EXPECT_EQ(order(Json{{"cache", false}}), (Json{{"ret", "ok"}, {"cleared", 2}}));
    EXPECT_FALSE(MediaCache::enabled);
    EXPECT_FALSE(config->cacheEnabled);
    EXPECT_TRUE(waitReceived(QStringLiteral("a1"), Json{{"cmd", "cache"}, {"enabled", false}}));
    EXPECT_TRUE(serviceLogHas(QStringLiteral("cache off")));
    EXPECT_TRUE(serviceLogHas(QStringLiteral("cache cleared on disable: 2 files")));
    // The number 1 means on. This is a change of state, yet the answer has no count because
    // nothing is cleared.
    EXPECT_EQ(order(Json{{"cache", 1}}), ok());
    EXPECT_TRUE(MediaCache::enabled);
    EXPECT_TRUE(waitReceived(QStringLiteral("a1"), Json{{"cmd", "cache"}, {"enabled", true}}));
}

} // namespace
