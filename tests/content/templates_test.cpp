// The content pages in the real web engine: each page is built, stored in the media cache, loaded
// from the loopback server (its media through the media route from nginx) and driven through its
// "glimmerpane" window event. Plus the flag and content-key tables and the escaping cases.
#define GP_TEST_QT_APP QApplication
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "base/failure.h"
#include "core/content/local_server.h"
#include "core/content/media_cache.h"
#include "core/content/templates.h"
#include "l10n/s.h"
#include "nginx_origin.h"
#include "port_blocks.h"
#include "qt_test_support.h"

using namespace gp::test;

namespace {

// Parses a JSON text. The result is used without a check, so the text must be valid JSON.
Json J(const char *text)
{
    return *parseJson(QByteArray(text));
}

// A page in the web engine with a fixed viewport.
class Browser {
public:
    // The checks rely on this size: a width of 800 makes 10% padding 80px and a fitted document
    // page 800px wide, and the height of 600 gives the bottom position of a scrolled page.
    Browser()
    {
        _view.resize(800, 600);
        // Lets the audio and video pages start playing without a click, which no test makes.
        _view.settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
        // The view must be visible, since the engine holds back animation frames for a hidden page
        // and the tests wait for frames and transitions.
        _view.show();
    }
    // Loads a url and runs the event loop until the page reports its end. False means that the
    // load failed or took more than 20 seconds.
    bool load(const QString &url)
    {
        bool done = false, ok = false;
        auto c = QObject::connect(_view.page(), &QWebEnginePage::loadFinished, [&](bool result) {
            ok = result;
            done = true;
        });
        _view.load(QUrl(url));
        const bool finished = waitUntil([&] { return done; }, 20000);
        // The lambda writes to this function's locals, so it must not be called by a later load
        // once the function has returned.
        QObject::disconnect(c);
        return finished && ok;
    }
    // Turns the engine's asynchronous call into a blocking one by running the event loop until the
    // callback has come. Without an answer in 10 seconds the test is marked as failed and an
    // invalid value returned, which reads as an empty string, 0 or false.
    QVariant js(const QString &code)
    {
        bool done = false;
        QVariant result;
        _view.page()->runJavaScript(code, [&](const QVariant &v) {
            result = v;
            done = true;
        });
        if (!waitUntil([&] { return done; }, 10000))
            ADD_FAILURE() << "script did not answer: " << code.toStdString();
        return result;
    }
    QString str(const QString &code) { return js(code).toString(); }
    bool waitFor(const QString &condition, int timeoutMs = 10000)
    {
        // The double negation makes a plain boolean of the result, so an element or null works as
        // a condition too. The script is run again on each poll.
        return waitUntil([&] { return js(QStringLiteral("!!(") + condition + QStringLiteral(")")).toBool(); },
                         timeoutMs);
    }
    // Every page from now on lists the properties whose transitions started in window.gpRuns.
    void recordTransitions()
    {
        QWebEngineScript script;
        // The listener must be in place before the page's own scripts run, because the first fit
        // happens while the page is being built.
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        // The main world is the one that js() reads, so both see the same window.gpRuns. Each new
        // document starts with an empty list.
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setSourceCode(QStringLiteral("window.gpRuns=[];document.addEventListener('transitionrun',"
                                            "function(e){window.gpRuns.push(e.propertyName);},true);"));
        _view.page()->scripts().insert(script);
    }
    // Waits for a few frames: the events of a started transition go out with the next one.
    bool waitFrames()
    {
        // The first call counts at once and the other three each wait for a frame. The script
        // returns immediately, so the count is polled afterwards.
        js(QStringLiteral("window.gpFrames=0;(function f(){if(++window.gpFrames<4)requestAnimationFrame(f);})();0"));
        return waitFor(QStringLiteral("window.gpFrames>=4"));
    }
    // Sends a page command as the window event. The page's listeners run inside dispatchEvent, so
    // they have finished when send returns, though a transition they start may still be running.
    void send(const Json &detail)
    {
        js(QStringLiteral("window.dispatchEvent(new CustomEvent('glimmerpane',{detail:") + jsonText(detail)
           + QStringLiteral("}));0"));
    }

private:
    QWebEngineView _view;
};

// Joins the parts a content page needs: nginx holds the media, the cache holds the built page, the
// loopback server hands out both, and the browser shows the result. A test calls put for its
// media, show for the page, and then sends commands and reads the page with scripts.
class TemplatesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Some checks compare English texts, such as "Image failed to load", so the language is
        // set before any page is built.
        S::localeSetting = QStringLiteral("en");
        MediaCache::reset();
        server = startLocalServer();
    }
    void TearDown() override { LocalServer::resetInstance(); }

    // Builds the page as the content orders do and loads it from the loopback server.
    void show(const QString &type, Json params)
    {
        // The key is taken before the url is rewritten, so it names the page by the media's own
        // address and not by that of the loopback server.
        const QString key = contentKey(type, params);
        if (auto *url = const_cast<Json *>(jsonMember(params, "url"));
            url && url->is_string() && MediaCache::isMediaUrl(qstr(*url)))
            *url = server->mediaUrl(qstr(*url)).toStdString();
        // The page has to be in the cache before the load, since the loopback server finds it
        // there by its key.
        runTask(MediaCache::store(key, tplHtml(type, params).toUtf8()));
        ASSERT_TRUE(browser.load(server->pluginUrl(key)));
    }
    // Places the bytes on the nginx origin and returns their address there, which show later turns
    // into a loopback one.
    std::string put(const std::string &name, const QByteArray &bytes)
    {
        origin.put(name, bytes.toStdString());
        return origin.url("/" + name);
    }

    struct Step {
        const char *detail;     // the event's detail as JSON
        const char *expression; // read after the command
        const char *expected;
    };
    // Runs the commands one after the other on the same page, so each step starts from what the
    // previous one left. The value is compared as a string and polled for up to 3 seconds. A step
    // that expects no change passes on its first look. A failed step prints the value found and
    // the next one still runs.
    void runSteps(const QList<Step> &steps)
    {
        for (const Step &s : steps) {
            browser.send(J(s.detail));
            const QString condition =
                QStringLiteral("String(") + s.expression + QStringLiteral(")===") + jsonText(Json(s.expected));
            EXPECT_TRUE(browser.waitFor(condition, 3000))
                << s.detail << ": " << s.expression << " is " << browser.str(s.expression).toStdString()
                << ", expected " << s.expected;
        }
    }

    TempHome home;
    NginxOrigin origin;
    LocalServer *server = nullptr;
    // Declared last and so destroyed first, before the origin its pages load from.
    Browser browser;
};

// Makes a plain red picture of the given size in memory. The size matters because the page's
// naturalWidth shows that the picture was really decoded.
QByteArray png(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Makes an A5 document in memory with the number of its page written on each one.
QByteArray pdf(int pages)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    // Set before the painter starts, so that the first page has this size too.
    writer.setPageSize(QPageSize(QPageSize::A5));
    QPainter painter(&writer);
    for (int i = 0; i < pages; ++i) {
        // The writer already begins with one page. Asking for another before the first drawing
        // would leave a blank page in front and put the count one too high.
        if (i)
            writer.newPage();
        painter.setFont(QFont(QStringLiteral("sans"), 40));
        painter.drawText(200, 400, QStringLiteral("Page %1").arg(i + 1));
    }
    // Writes the rest of the document into the buffer. It has to happen before the bytes are
    // returned, and the painter's destructor would run too late for that.
    painter.end();
    return bytes;
}

// Has the sox program write a sine tone of the given length, 8000 samples a second on one channel,
// and reads the file back. Without sox the result is empty, and the audio test then fails where it
// waits for the duration.
QByteArray wav(int seconds)
{
    const QString path =
        QDir::temp().filePath(QStringLiteral("gp_tone_%1.wav").arg(QCoreApplication::applicationPid()));
    QProcess sox;
    sox.start(QStringLiteral("sox"),
              {"-n", "-r", "8000", "-c", "1", path, "synth", QString::number(seconds), "sine", "440"});
    sox.waitForFinished(20000);
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    const QByteArray bytes = f.readAll();
    QFile::remove(path);
    return bytes;
}

} // namespace

TEST(TemplateValues, FlagsAndContentKeys)
{
    struct Flag {
        const char *json;
        bool fallback;
        bool expected;
    };
    // The number 1, true, and the texts "1", "on" and "true" in either case mean yes. Other values
    // mean no, even with a fallback of true, as "yes", 2 and [1] show. Only null takes the
    // fallback. Each other row has a fallback opposite to the expected result, so returning the
    // fallback by mistake would be noticed.
    for (const Flag &f :
         {Flag{"\"1\"", false, true}, Flag{"1", false, true}, Flag{"1.0", false, true}, Flag{"true", false, true},
          Flag{"\"ON\"", false, true}, Flag{"\"True\"", false, true}, Flag{"\"yes\"", true, false},
          Flag{"2", true, false}, Flag{"\"0\"", true, false}, Flag{"false", true, false}, Flag{"[1]", true, false},
          Flag{"null", true, true}, Flag{"null", false, false}})
        EXPECT_EQ(tplBool(J(f.json), f.fallback), f.expected) << f.json;

    struct Key {
        const char *type;
        const char *params;
        const char *key;
    };
    // The key is the type followed by the parameters as compact JSON in their given order, so the
    // same image parameters in another order make another key. Values are written in one form: 1e2
    // becomes 100.0, 1E-7 becomes 1e-07 and an escaped slash or letter becomes the plain
    // character. Control characters stay escaped, while the u-umlaut is written as itself.
    const QList<Key> keys = {
        {"text", R"({"content":"Hello"})", R"(tpl://text/{"content":"Hello"})"},
        {"image", R"({"url":"http://h/a.png","zoom":2,"fit":"cover"})",
         R"(tpl://image/{"url":"http://h/a.png","zoom":2,"fit":"cover"})"},
        {"image", R"({"fit":"cover","url":"http://h/a.png","zoom":2})",
         R"(tpl://image/{"fit":"cover","url":"http://h/a.png","zoom":2})"},
        {"image", R"({"zoom":1.0,"panx":-0.5,"pany":1e2,"x":1E-7})",
         R"(tpl://image/{"zoom":1.0,"panx":-0.5,"pany":100.0,"x":1e-07})"},
        {"text", "{\"content\":\"a\\\"b\\\\c\\n\\u0001 \\u00fc </script>\"}",
         "tpl://text/{\"content\":\"a\\\"b\\\\c\\n\\u0001 \u00fc </script>\"}"},
        {"text", R"({"content":"\/\u0041"})", R"(tpl://text/{"content":"/A"})"},
    };
    for (const Key &k : keys)
        EXPECT_EQ(contentKey(k.type, J(k.params)), QString::fromUtf8(k.key)) << k.params;

    // Written with try and catch because the message is compared as well as the type.
    try {
        tplHtml(QStringLiteral("slides"), Json::object());
        FAIL() << "an unknown type built a page";
    } catch (const FormatError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("unknown tpl type: slides"));
    }
}

TEST(TemplateValues, EscapesEveryValueForItsPlace)
{
    // A quote in a url stays inside the attribute; a script end inside a value stays text.
    const QString image =
        tplHtml(QStringLiteral("image"), J(R"J({"url":"http://h/a.png\" onerror=\"x()","fit":"</script><i>"})J"));
    // The quote is written as &quot;, so the attribute does not end there and onerror stays part
    // of the address.
    EXPECT_TRUE(image.contains(QStringLiteral("src=\"http://h/a.png&quot; onerror=&quot;x()\"")));
    EXPECT_FALSE(image.contains(QStringLiteral("</script><i>")));
    // Inside the script block the angle brackets are written as unicode escapes. The script reads
    // the same characters, while the HTML parser sees no closing tag.
    EXPECT_TRUE(image.contains(QStringLiteral("\\u003c/script\\u003e\\u003ci\\u003e")));
    const QString custom = tplHtml(QStringLiteral("custom"), J(R"({"title":"</title><b>","display":"<p id=d>x</p>"})"));
    // In a custom page the title is escaped and the display markup is inserted unchanged.
    EXPECT_TRUE(custom.contains(QStringLiteral("<title>&lt;/title&gt;&lt;b&gt;</title>")));
    EXPECT_TRUE(custom.contains(QStringLiteral("<p id=d>x</p>"))) << "plugin markup is the page itself";
    EXPECT_EQ(tplErrorBlock(QStringLiteral("<b>&"), QStringLiteral("\"x\"")).count(QStringLiteral("&lt;b&gt;&amp;")),
              1);
}

TEST_F(TemplatesTest, ImagePageCommands)
{
    // The built zoom of 1.5 is not the default, so the steps can tell a return to the built value
    // from a return to 1.
    show(QStringLiteral("image"), J(("{\"url\":\"" + put("red.png", png(200, 100)) + "\",\"zoom\":1.5}").c_str()));
    // Waits for the picture itself, since the page can finish loading before its size is known. A
    // width of 200 shows that it came through the media route.
    ASSERT_TRUE(browser.waitFor(QStringLiteral("document.getElementById('i').naturalWidth===200")));
    EXPECT_EQ(browser.str(QStringLiteral("document.title")), QStringLiteral("image"));
    const QString w = QStringLiteral("document.getElementById('w').style.transform");
    const QString fit = QStringLiteral("document.getElementById('i').style.objectFit");
    const QString pos = QStringLiteral("document.getElementById('i').style.objectPosition");
    EXPECT_EQ(browser.str(w), QStringLiteral("translate(0%, 0%) scale(1.5)"));
    // Zoom sets a value or, as a delta, multiplies it: 2 times 2 is 4. It stops at 10, and the
    // text "3" is ignored. Pan adds what it is given, so [5] moves 10 to 15 and leaves 20 alone.
    // Changing the fit returns to the built zoom and no shift. Under cover, pan moves the crop
    // instead: 50 minus 10 is 40, and taking 60 more stops at 0. An unknown fit becomes contain,
    // and an unknown command changes nothing.
    runSteps({
        {R"({"cmd":"zoom","value":2})", "document.getElementById('w').style.transform", "translate(0%, 0%) scale(2)"},
        {R"({"cmd":"zoom","value":2,"delta":true})", "document.getElementById('w').style.transform",
         "translate(0%, 0%) scale(4)"},
        {R"({"cmd":"zoom","value":50})", "document.getElementById('w').style.transform", "translate(0%, 0%) scale(10)"},
        {R"({"cmd":"zoom","value":"3"})", "document.getElementById('w').style.transform",
         "translate(0%, 0%) scale(10)"},
        {R"({"cmd":"pan","value":[10,20]})", "document.getElementById('w').style.transform",
         "translate(10%, 20%) scale(10)"},
        {R"({"cmd":"pan","value":[5],"delta":true})", "document.getElementById('w').style.transform",
         "translate(15%, 20%) scale(10)"},
        {R"({"cmd":"fit","value":"cover"})", "document.getElementById('w').style.transform",
         "translate(0%, 0%) scale(1.5)"},
        {R"({"cmd":"pan","value":[10,20]})", "document.getElementById('i').style.objectPosition", "40% 30%"},
        {R"({"cmd":"pan","value":[60,0],"delta":true})", "document.getElementById('i').style.objectPosition", "0% 30%"},
        {R"({"cmd":"fit","value":"sideways"})", "document.getElementById('i').style.objectFit", "contain"},
        {R"({"cmd":"fit","value":"fill"})", "document.getElementById('i').style.objectFit", "fill"},
        {R"({"cmd":"nonsense","value":1})", "document.getElementById('i').style.objectFit", "fill"},
        {R"({"cmd":"reset"})", "document.getElementById('i').style.objectFit", "contain"},
    });
    // Reset also brings the crop back to the middle, from the 0% that panning had left.
    EXPECT_EQ(browser.str(pos), QStringLiteral("50% 50%"));
    EXPECT_EQ(browser.str(fit), QStringLiteral("contain"));

    // A picture that does not load shows the error block with the page's url.
    show(QStringLiteral("image"), J(("{\"url\":\"" + origin.url("/missing.png") + "\"}").c_str()));
    ASSERT_TRUE(browser.waitFor(QStringLiteral("getComputedStyle(document.getElementById('e')).display==='flex'")));
    // The picture's wrapper is hidden, so the message stands alone.
    EXPECT_EQ(browser.str(QStringLiteral("document.getElementById('w').style.display")), QStringLiteral("none"));
    EXPECT_TRUE(browser.str(QStringLiteral("document.getElementById('e').textContent"))
                    .startsWith(QStringLiteral("Image failed to load")));
}

TEST_F(TemplatesTest, TextPageCommandsAndEscaping)
{
    // Holds a line break, markup that would add an element with the id x, and a word of 400
    // letters without a place to break.
    const QString content =
        QStringLiteral("first line\n</script><b id=\"x\">second</b> & more ") + QString(400, QLatin1Char('w'));
    // Here wrap is the text "false" and not the JSON value, so the page still wraps and has the
    // element s, which a running line lacks. The background tries to close the style block and add
    // an element with the id y.
    Json params = {{"content", content.toStdString()},
                   {"wrap", "false"},
                   {"zoom", 3},
                   {"color", "#ff0000"},
                   {"bg", "rgb(0, 0, 255)</style><b id=\"y\">"}};
    show(QStringLiteral("text"), params);
    const QString s = QStringLiteral("document.getElementById('s')");
    ASSERT_TRUE(browser.waitFor(s));
    EXPECT_EQ(browser.str(s + QStringLiteral(".textContent")), content) << "shown literally, line break kept";
    // Neither id exists, so the markup in the content and in the background did not become
    // elements.
    EXPECT_FALSE(browser.js(QStringLiteral("!!document.getElementById('x')||!!document.getElementById('y')")).toBool());
    EXPECT_EQ(browser.str(QStringLiteral("getComputedStyle(") + s + QStringLiteral(").color")),
              QStringLiteral("rgb(255, 0, 0)"));
    // No padding was given, so this is the default, 10% of a view 800 wide. CSS takes percentages
    // from the width even for the top.
    EXPECT_EQ(browser.str(QStringLiteral("getComputedStyle(document.body).paddingTop")), QStringLiteral("80px"))
        << "10% of the width";

    // Let the fitted size settle (its transition) before scrolling.
    ASSERT_TRUE(browser.waitFor(QStringLiteral("getComputedStyle(") + s + QStringLiteral(").fontSize===") + s
                                + QStringLiteral(".style.fontSize")));
    // Multiplying by 1 turns the text, with its px removed, into a number.
    const double built = browser.js(s + QStringLiteral(".style.fontSize.replace('px','')*1")).toDouble();
    // A scroll delta of 20 takes the offset from 50 to 30: as a delta, a positive value moves the
    // text down and so lowers scrollTop. The padding step comes last because it changes the room
    // for the text.
    runSteps({
        {R"({"cmd":"scroll_y","value":50})", "document.getElementById('t').scrollTop", "50"},
        {R"({"cmd":"scroll","value":[0,20],"delta":true})", "document.getElementById('t').scrollTop", "30"},
        {R"({"cmd":"padding","value":5})", "document.body.style.padding", "5%"},
    });
    // Read again because the new padding may have changed the fitted size. This value still
    // contains the built zoom of 3.
    const double refit = browser.js(s + QStringLiteral(".style.fontSize.replace('px','')*1")).toDouble();
    browser.send(J(R"({"cmd":"size","value":2})"));
    // The page was built with zoom 3, so a multiplier of 2 gives two thirds of the size: 90px
    // would become 60px.
    EXPECT_NEAR(browser.js(s + QStringLiteral(".style.fontSize.replace('px','')*1")).toDouble(), refit * 2 / 3, 0.01);
    browser.send(J(R"({"cmd":"size","value":100,"delta":true})"));
    // The multiplier stops at 8 however large the delta is, which makes 8/3 of the size that was
    // fitted with 3.
    EXPECT_NEAR(browser.js(s + QStringLiteral(".style.fontSize.replace('px','')*1")).toDouble(), refit * 8 / 3, 0.01);
    browser.send(J(R"({"cmd":"reset"})"));
    EXPECT_NEAR(browser.js(s + QStringLiteral(".style.fontSize.replace('px','')*1")).toDouble(), refit / 3, 0.01)
        << "reset sets the multiplier to 1, not to the built zoom";
    // Shows that a real number was read from the style; a failed conversion would give 0 or not a
    // number.
    EXPECT_GT(built, 0);

    // Only the JSON false runs the line.
    show(QStringLiteral("text"), J(R"({"content":12.5,"wrap":false})"));
    // The single animation is the one that moves the running line. A numeric content is shown as
    // its text.
    ASSERT_TRUE(browser.waitFor(QStringLiteral("document.getElementById('t').getAnimations().length===1")));
    EXPECT_EQ(browser.str(QStringLiteral("document.getElementById('t').textContent")), QStringLiteral("12.5"));
    EXPECT_FALSE(browser.js(QStringLiteral("!!document.getElementById('s')")).toBool());
}

// The bisection's last try and the fitted size differ by a fraction of a pixel: taking the fitted size
// must not run the size transition (frames of work for nothing seen); a zoom still animates to its size.
TEST_F(TemplatesTest, TextPageAnimatesOnlyAVisibleFitChange)
{
    // Must come before the first show, because the script enters only documents created after it
    // was added.
    browser.recordTransitions();
    const struct {
        const char *params;
        const char *runs;
    } cases[] = {
        {R"({"content":"Text 0"})", ""},
        {R"({"content":"Text 1"})", ""},
        {R"({"content":"a longer line of text that wraps"})", ""},
        {R"({"content":"Text 0","zoom":2})", "font-size"},
    };
    for (const auto &c : cases) {
        show(QStringLiteral("text"), J(c.params));
        // An empty list proves something only after enough frames have passed for a transition
        // event to arrive.
        ASSERT_TRUE(browser.waitFrames()) << c.params;
        // The names are joined with commas, so "font-size" also means that exactly one transition
        // ran.
        EXPECT_EQ(browser.str(QStringLiteral("window.gpRuns.join()")), QString::fromUtf8(c.runs)) << c.params;
    }
}

// What a text page shows and can be asked: its whole markup (inline styles, fitted size and the
// parameters' block included), address, scroll offsets, settled size and running animation.
const QString kTextState = QStringLiteral(
    "(function(){var t=document.getElementById('t'),s=document.getElementById('s')||t,a=t?t.getAnimations():[];"
    "return JSON.stringify({html:document.documentElement.outerHTML,url:location.href,"
    "scroll:t?[t.scrollLeft,t.scrollTop,scrollX,scrollY]:[],size:s?getComputedStyle(s).fontSize:'',"
    "anim:a.map(function(x){return JSON.stringify(x.effect.getKeyframes())+x.effect.getTiming().duration;})});})()");

// Another text page handed to the one on screen shows as that page loaded would, and is in place when
// the hand-over returns; what differs in more than its parameters is refused and leaves the page be.
TEST_F(TemplatesTest, TextPageTakesAnotherTextPageInPlaceAsLoaded)
{
    const struct {
        const char *name;
        const char *from;
        // These leave a size, a padding and a scroll offset behind, which must be gone once the
        // other page has taken over.
        QList<const char *> commands; // page commands on the first page before the hand-over
        QString type;
        const char *to;
        bool taken;
    } cases[] = {
        {"latin to chinese, new colours, zoom and padding",
         R"({"content":"Hello there","bg":"#102030"})",
         {R"({"cmd":"size","value":3})", R"({"cmd":"padding","value":2})", R"({"cmd":"scroll_y","value":40})"},
         QStringLiteral("text"),
         R"({"content":"你好，世界。一行中文文字","color":"#ffcc00","bg":"#1e6fd9","padding":"5%","zoom":1.5})",
         true},
        {"a padding the style refuses falls back to none, as on a new page",
         R"({"content":"one","padding":"20%"})",
         {},
         QStringLiteral("text"),
         R"({"content":"two\nlines","padding":"abc","color":"nonsense"})",
         true},
        {"running line to running line",
         R"({"content":"running one","wrap":false})",
         {R"({"cmd":"size","value":2})"},
         QStringLiteral("text"),
         R"({"content":"another running line","wrap":false,"bg":"#300000"})",
         true},
        {"wrapped to running",
         R"({"content":"wrapped"})",
         {},
         QStringLiteral("text"),
         R"({"content":"running","wrap":false})",
         false},
        {"text to image",
         R"({"content":"text"})",
         {},
         QStringLiteral("image"),
         R"({"url":"http://127.0.0.1:1/a.png"})",
         false},
    };
    // True once the size in effect equals the size the page asked for, which means that its
    // transition has ended. A running line has no element s and carries its size on t.
    auto settled = [&] {
        const QString s = QStringLiteral("(document.getElementById('s')||document.getElementById('t'))");
        return browser.waitFor(QStringLiteral("getComputedStyle(") + s + QStringLiteral(").fontSize===") + s
                               + QStringLiteral(".style.fontSize"));
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Json to = J(c.to);
        const QString toKey = contentKey(c.type, to);
        // Handed to the page's script as a JSON string. One arg call fills the three places
        // together, so a percent sign in the markup is not mistaken for a place marker.
        const QString toHtml = tplHtml(c.type, to);
        QString loaded;
        if (c.taken) {
            // Loads the target page in the ordinary way first and keeps its state as the
            // reference. This also stores it under its key, which the other branch has to do by
            // itself.
            show(c.type, to);
            ASSERT_TRUE(settled());
            loaded = browser.str(kTextState);
        } else {
            runTask(MediaCache::store(toKey, toHtml.toUtf8()));
        }

        show(QStringLiteral("text"), J(c.from));
        for (const char *command : c.commands)
            browser.send(J(command));
        // Both sides must be at rest, or a size caught half-way through a transition would differ
        // for no real reason.
        ASSERT_TRUE(settled());
        // Taken after the commands, so a refused hand-over is compared with the page as it then
        // was, not as it was built.
        const QString before = browser.str(kTextState);
        // One evaluation: the state read right after the call is what display_done reports.
        const Json result =
            parseJson(browser
                          .str(QStringLiteral("JSON.stringify([window.__gpText(%1,%2),%3])")
                                   .arg(jsonText(Json(toHtml.toStdString())),
                                        jsonText(Json(server->pluginUrl(toKey).toStdString())), kTextState))
                          .toUtf8())
                .value_or(Json());
        // If the page has no __gpText, the script gives no text to parse and the result is null,
        // which stops the test here.
        ASSERT_TRUE(result.is_array() && result.size() == 2) << "no hand-over on this page";
        EXPECT_EQ(result[0], c.taken);
        if (!c.taken) {
            EXPECT_EQ(qstr(result[1]), before) << "a refused page changed what is shown";
            continue;
        }
        // Only the markup is compared for the moment of return, because the computed size may
        // still be on its way.
        const Json atReturn = parseJson(qstr(result[1]).toUtf8()).value_or(Json());
        const Json reference = parseJson(loaded.toUtf8()).value_or(Json());
        // The two fallbacks differ on purpose: markup missing on both sides would otherwise count
        // as equal.
        EXPECT_EQ(atReturn.value("html", ""), reference.value("html", "-")) << "not in place when the call returned";
        ASSERT_TRUE(settled());
        // At rest, the whole state must match the loaded page: markup, address, scroll offsets,
        // size and running animation.
        EXPECT_EQ(browser.str(kTextState), loaded);
    }
}

TEST_F(TemplatesTest, DocumentPageRendersAndTurnsPages)
{
    show(QStringLiteral("document"), J(("{\"url\":\"" + put("two.pdf", pdf(2)) + "\"}").c_str()));
    const QString n = QStringLiteral("document.getElementById('n').textContent");
    // The counter shows the current page and the total, so this text means that the document was
    // opened and its pages counted.
    ASSERT_TRUE(browser.waitFor(n + QStringLiteral("==='1 / 2'"), 20000))
        << "pdf.js did not render: " << browser.str(n).toStdString();
    EXPECT_EQ(browser.str(QStringLiteral("document.getElementById('l').style.display")), QStringLiteral("none"));
    EXPECT_EQ(browser.js(QStringLiteral("document.getElementById('c').style.width")).toString(),
              QStringLiteral("800px"));
    // Page numbers stop at the last page, so 99 shows 2. Zoom is relative to the view's width of
    // 800: 2 gives 1600px, while 0.01 is raised to the lower limit, and 160px shows that limit to
    // be 0.2.
    runSteps({
        {R"({"cmd":"page","value":2})", "document.getElementById('n').textContent", "2 / 2"},
        {R"({"cmd":"page","value":-1,"delta":true})", "document.getElementById('n').textContent", "1 / 2"},
        {R"({"cmd":"page","value":99})", "document.getElementById('n').textContent", "2 / 2"},
        {R"({"cmd":"zoom","value":2})", "document.getElementById('c').style.width", "1600px"},
        {R"({"cmd":"zoom","value":0.01})", "document.getElementById('c').style.width", "160px"},
        {R"({"cmd":"reset"})", "document.getElementById('c').style.width", "800px"},
    });
    // The reset step above looked only at the width; this waits until reset has also gone back to
    // page 1.
    ASSERT_TRUE(browser.waitFor(n + QStringLiteral("==='1 / 2'")));
    // Scrolling down past the bottom of page 1 turns to page 2 at its top; up from there, back to
    // page 1 at its bottom.
    browser.send(J(R"({"cmd":"scroll","value":[0,100000],"delta":true})"));
    ASSERT_TRUE(browser.waitFor(n + QStringLiteral("==='2 / 2'")));
    EXPECT_EQ(browser.str(QStringLiteral("document.getElementById('c').style.top")), QStringLiteral("0px"));
    browser.send(J(R"({"cmd":"scroll","value":[0,-10],"delta":true})"));
    ASSERT_TRUE(browser.waitFor(n + QStringLiteral("==='1 / 2'")));
    // The top position at which the page's lower edge meets the bottom of the 600 high view. An A5
    // page 800px wide is about 1135px high, so the value is near -535.
    const int bottom =
        browser.js(QStringLiteral("Math.round(600-parseFloat(document.getElementById('c').style.height))")).toInt();
    EXPECT_EQ(browser.js(QStringLiteral("Math.round(parseFloat(document.getElementById('c').style.top))")).toInt(),
              bottom);
}

TEST_F(TemplatesTest, AudioAndVideoPageCommands)
{
    // A full minute leaves room for the seek to second 40.
    const std::string tone = put("tone.wav", wav(60));
    show(QStringLiteral("audio"), J(("{\"url\":\"" + tone + "\",\"volume\":20}").c_str()));
    const QString a = QStringLiteral("document.getElementById('a')");
    // A readyState of 1 means that the length is known. Before that, duration and currentTime
    // cannot be tested.
    ASSERT_TRUE(browser.waitFor(a + QStringLiteral(".readyState>=1&&") + a + QStringLiteral(".duration>50"), 20000));
    EXPECT_TRUE(browser.js(a + QStringLiteral(".loop")).toBool());
    EXPECT_TRUE(browser.js(QStringLiteral("document.getElementById('cb').classList.contains('on')")).toBool())
        << "the audio bar is always shown";
    EXPECT_EQ(browser.str(QStringLiteral("document.getElementById('col').textContent")), QStringLiteral("\u266B"))
        << "a loopback media address has no name";
    // Volume is a percentage on the command side and 0 to 1 on the element. From the built 20, a
    // delta of -30 stops at 0, and 150 stops at 1. The text "50" is ignored. Seeking before the
    // start stops at 0. The clock cuts fractions off, so 12.5 reads 0:12. Reset goes back to the
    // built 20, which is 0.2.
    runSteps({
        {R"({"cmd":"volume","value":-30,"delta":true})", "document.getElementById('a').volume", "0"},
        {R"({"cmd":"volume","value":150})", "document.getElementById('a').volume", "1"},
        {R"({"cmd":"volume","value":"50"})", "document.getElementById('a').volume", "1"},
        {R"({"cmd":"pause"})", "document.getElementById('a').paused", "true"},
        {R"({"cmd":"seek","value":40})", "document.getElementById('a').currentTime", "40"},
        {R"({"cmd":"seek","value":-100,"delta":true})", "document.getElementById('a').currentTime", "0"},
        {R"({"cmd":"seek","value":12.5})", "document.getElementById('cbt').textContent", "0:12 / 1:00"},
        {R"({"cmd":"reset"})", "document.getElementById('a').volume", "0.2"},
    });

    // The video element plays the sound file just as well, so no video has to be made.
    show(QStringLiteral("video"),
         J(("{\"url\":\"" + tone + "\",\"loop\":\"false\",\"fit\":\"cover\",\"volume\":60}").c_str()));
    const QString v = QStringLiteral("document.getElementById('v')");
    ASSERT_TRUE(browser.waitFor(v + QStringLiteral(".readyState>=1"), 20000));
    EXPECT_TRUE(browser.js(v + QStringLiteral(".loop")).toBool()) << "only the JSON false stops the loop";
    EXPECT_TRUE(browser.js(QStringLiteral("!!document.getElementById('cb')")).toBool());
    // The second step shows that fill is not accepted for video and the former fit stays. Volume
    // goes from 60 to 70 by the delta, reset restores the built fit, and 62.4 is kept with its
    // fraction.
    runSteps({
        {R"({"cmd":"fit","value":"contain"})", "document.getElementById('v').style.objectFit", "contain"},
        {R"({"cmd":"fit","value":"fill"})", "document.getElementById('v').style.objectFit", "contain"},
        {R"({"cmd":"volume","value":10,"delta":true})", "document.getElementById('v').volume", "0.7"},
        {R"({"cmd":"reset"})", "document.getElementById('v').style.objectFit", "cover"},
        {R"({"cmd":"volume","value":62.4})", "document.getElementById('v').volume", "0.624"},
    });
    // Wheel turns step the rounded percentage by 5 and stop at the ends.
    const QString wheelUp =
        QStringLiteral("window.dispatchEvent(new WheelEvent('wheel',{deltaY:-100,cancelable:true}));0");
    browser.js(wheelUp);
    // The volume was 62.4: rounded to 62 and raised by 5, it becomes 67.
    EXPECT_EQ(browser.str(v + QStringLiteral(".volume")), QStringLiteral("0.67"));
    browser.send(J(R"({"cmd":"volume","value":98})"));
    browser.js(wheelUp);
    // From 98 a step would lead to 103, so it stops at 100, which the element reports as 1.
    EXPECT_EQ(browser.str(v + QStringLiteral(".volume")), QStringLiteral("1"));
    // The video bar fades 3 s after the last activity and comes back on mouse movement.
    const QString barOn = QStringLiteral("document.getElementById('cb').classList.contains('on')");
    // The limit of 6 seconds leaves twice the time the bar needs to fade.
    ASSERT_TRUE(browser.waitFor(QStringLiteral("!") + barOn, 6000));
    browser.js(QStringLiteral("document.dispatchEvent(new MouseEvent('mousemove',{clientX:5,clientY:5}));0"));
    // Read without waiting, because the page's listener has already run when the dispatch returns.
    EXPECT_TRUE(browser.js(barOn).toBool());

    // Mask and bar: no bar, no picture; the name of a stream address; loop off only by false.
    show(QStringLiteral("video"), J(R"({"url":"http://127.0.0.1:9/live/radio","mask":"on","bar":true,"loop":false})"));
    ASSERT_TRUE(browser.waitFor(QStringLiteral("!!document.getElementById('m')")));
    // The mask wins over the bar that was asked for in the same parameters.
    EXPECT_FALSE(browser.js(QStringLiteral("!!document.getElementById('cb')")).toBool());
    EXPECT_FALSE(browser.js(v + QStringLiteral(".loop")).toBool());
    // The note is followed by the last part of the address's path.
    EXPECT_EQ(browser.str(QStringLiteral("document.getElementById('m').textContent")), QStringLiteral("\u266Bradio"));
    // Nothing is expected to answer on this port, so the stream fails, and the error block takes
    // the mask's place.
    ASSERT_TRUE(browser.waitFor(QStringLiteral("getComputedStyle(document.getElementById('e')).display==='flex'")));
    EXPECT_EQ(browser.str(QStringLiteral("document.getElementById('m').style.display")), QStringLiteral("none"));
}

// The web engine must be torn down with the application inside main, not by exit handlers.
int main(int argc, char **argv)
{
    // Qt reads this attribute when the application object is built, so it must be set before the
    // next line. The web engine needs the shared contexts.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // The tests and their fixtures, each with its web view, are over before app is destroyed on
    // leaving main.
    return RUN_ALL_TESTS();
}
