// The remote application's HTTP client against a loopback HTTP server: cookies stay with the host
// that set them (also across redirects), images come back as Base64, bodies and time limits follow
// the request, and the parts that read headers and bytes hold their edge cases.
#include "core/http/http_server.h"
#include "remote/remote_http_session.h"

#include "qt_test_support.h"

#include <gtest/gtest.h>

using gp::test::runTask;

namespace {

// One loopback server whose handler each test sets; it records the requests it saw.
class HttpSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        // The request is recorded before the test's handler runs, so seen holds the requests in
        // order of arrival, redirected ones included.
        server.setHandler([this](const HttpRequest &request, HttpResponse &response) -> QCoro::Task<> {
            seen.append(request);
            handle(request, response);
            co_return;
        });
    }
    QString url(const QString &path, const QString &host = QStringLiteral("127.0.0.1")) const
    {
        return QStringLiteral("http://%1:%2%3").arg(host).arg(server.port()).arg(path);
    }
    // Makes a plain request holding nothing but the address, and runs it to its end.
    Json get(const QString &path, const QString &host = QStringLiteral("127.0.0.1"))
    {
        return runTask(session.request(Json{{"url", url(path, host).toStdString()}}));
    }

    HttpServer server;
    RemoteHttpSession session;
    QList<HttpRequest> seen;
    // Has to be set before the first request: calling an empty std::function throws.
    std::function<void(const HttpRequest &, HttpResponse &)> handle;
};

TEST_F(HttpSessionTest, CookiesGoOnlyToTheHostThatSetThemAlsoAcrossRedirects)
{
    handle = [this](const HttpRequest &request, HttpResponse &response) {
        if (request.path == "/login") {
            // Set on 127.0.0.1, then sent on to the same server under another host name.
            response.send(302, "text/plain", "",
                          {{"Set-Cookie", "sid=abc; Path=/"}, {"Location", url("/landing", "localhost").toUtf8()}});
        } else {
            // Every path except /login sets this cookie, so /landing sets it for localhost and
            // /again later sets it for 127.0.0.1.
            response.send(200, "text/plain", "fine", {{"Set-Cookie", "other=1"}});
        }
    };
    const Json reply = get(QStringLiteral("/login"));
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    // The status is that of /landing, where the redirect ended, and not the 302.
    EXPECT_EQ(reply["status"], 200);
    ASSERT_EQ(seen.size(), 2);
    EXPECT_FALSE(seen[1].hasHeader("cookie")) << "a cookie of 127.0.0.1 went to localhost";
    // The cookie set at the end of the redirect is filed under localhost, the host that answered,
    // and not under the host first asked.
    EXPECT_EQ(session.cookiesOf(QStringLiteral("localhost")).size(), 1);

    get(QStringLiteral("/again"));
    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(seen[2].header("cookie"), "sid=abc");
    EXPECT_FALSE(seen[2].header("cookie").contains("other"));

    session.clearCookies();
    get(QStringLiteral("/again"));
    EXPECT_FALSE(seen.last().hasHeader("cookie"));
}

TEST_F(HttpSessionTest, CookieJarKeepsOrderReplacesAndRemoves)
{
    // Several cookies can arrive in one text, joined by commas. The comma inside the Expires date
    // must not start a new cookie, so the result is a and b and nothing named after a day or date.
    session._storeCookies(QStringLiteral("h"),
                          QStringLiteral("a=1; Path=/, b=2; Expires=Wed, 21 Oct 2037 07:28:00 GMT"));
    EXPECT_EQ(session.cookiesOf(QStringLiteral("h")),
              (QList<QPair<QString, QString>>{{QStringLiteral("a"), QStringLiteral("1")},
                                              {QStringLiteral("b"), QStringLiteral("2")}}));
    // Line breaks separate cookies as well. A known name gets its new value in its old place, so a
    // stays first; a new name goes to the end; a cookie without a name is ignored; and an empty
    // value, as in "b=", removes the cookie.
    session._storeCookies(QStringLiteral("h"), QStringLiteral("a=3\nc=4\n=skipped\nb="));
    EXPECT_EQ(session.cookiesOf(QStringLiteral("h")),
              (QList<QPair<QString, QString>>{{QStringLiteral("a"), QStringLiteral("3")},
                                              {QStringLiteral("c"), QStringLiteral("4")}}));
    EXPECT_TRUE(session.cookiesOf(QStringLiteral("other")).isEmpty());
}

TEST_F(HttpSessionTest, RequestCarriesMethodHeadersFormAndCookies)
{
    handle = [](const HttpRequest &, HttpResponse &response) { response.send(200, "application/json", "{\"ok\":1}"); };
    session._storeCookies(QStringLiteral("127.0.0.1"), QStringLiteral("a=1, b=2"));
    // The lower-case method is sent in capitals and the numeric header value as text. The form
    // body keeps the order in which its fields were given, q before n, and writes a space as %20
    // and not as a plus sign.
    const Json reply = runTask(session.request(Json{{"url", url(QStringLiteral("/form")).toStdString()},
                                                    {"method", "post"},
                                                    {"headers", Json{{"X-One", 1}}},
                                                    {"form", true},
                                                    {"body", Json{{"q", "a b"}, {"n", 1}}}}));
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "q=a%20b&n=1");
    EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].header("x-one"), "1");
    EXPECT_EQ(seen[0].header("cookie"), "a=1; b=2");
    EXPECT_EQ(reply["body"], "{\"ok\":1}");
    EXPECT_EQ(reply["headers"]["content-type"], "application/json");

    // Without the form flag an object body is sent as JSON text. The content type chosen by the
    // caller, written in lower case here, is kept and only gains the charset.
    runTask(session.request(Json{{"url", url(QStringLiteral("/json")).toStdString()},
                                 {"method", "PUT"},
                                 {"headers", Json{{"content-type", "text/plain"}}},
                                 {"body", Json{{"k", "v"}}}}));
    EXPECT_EQ(seen[1].body, "{\"k\":\"v\"}");
    EXPECT_EQ(seen[1].header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(HttpSessionTest, ImagesComeBackAsBase64AndTextByItsCharset)
{
    // The length is given explicitly: four signature bytes and the four letters of "rest". The
    // type sent with it says nothing about an image, so image/jpeg has to come from the first
    // bytes.
    const QByteArray jpeg("\xFF\xD8\xFF\xE0rest", 8);
    handle = [&jpeg](const HttpRequest &request, HttpResponse &response) {
        if (request.path == "/jpeg")
            response.send(200, "application/octet-stream", jpeg);
        else if (request.path == "/latin")
            response.send(200, "text/plain", "caf\xE9");
        else
            response.send(200, "application/json", "\"caf\xC3\xA9\"");
    };
    const Json image = get(QStringLiteral("/jpeg"));
    // An image leaves body empty and travels in bodyBase64, because arbitrary bytes are not valid
    // JSON text.
    EXPECT_EQ(image["body"], "");
    EXPECT_EQ(image["contentType"], "image/jpeg");
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(image["bodyBase64"].get<std::string>())), jpeg);
    // The plain text names no charset, and its single byte E9 is read as Latin-1. The JSON reply
    // names none either but is read as UTF-8, where the same letter takes two bytes.
    EXPECT_EQ(qstr(get(QStringLiteral("/latin"))["body"]), QStringLiteral("café"));
    EXPECT_EQ(qstr(get(QStringLiteral("/json"))["body"]), QStringLiteral("\"café\""));
}

TEST_F(HttpSessionTest, FailuresAreRepliesNeverThrows)
{
    handle = [this](const HttpRequest &, HttpResponse &response) {
        response.send(302, "text/plain", "", {{"Location", url("/loop").toUtf8()}});
    };
    // Every answer points back to the same address, so only the limit ends the chain.
    EXPECT_EQ(get(QStringLiteral("/loop"))["error"], "too many redirects");
    // The first request is no redirect, hence one more than the number of redirects followed.
    EXPECT_EQ(seen.size(), RemoteHttpSession::kMaxRedirects + 1);
    // An empty address, one that is not text, a missing one and a scheme other than HTTP all get
    // the same answer.
    for (const Json &bad : {Json{{"url", ""}}, Json{{"url", 5}}, Json::object(), Json{{"url", "ftp://x/y"}}})
        EXPECT_EQ(runTask(session.request(bad))["error"], "invalid url") << bad.dump();
    session.close();
    // The default of true makes a reply without the ok field fail here, so the closed session has
    // to answer with an explicit false.
    EXPECT_FALSE(get(QStringLiteral("/x")).value("ok", true));
}

TEST(HttpSessionParts, ImageMimeTimeoutAndComponents)
{
    struct MimeCase {
        QString type;
        QByteArray bytes;
        QString mime;
    };
    // A given type counts without its parameters, but only in lower case: "Image/png" is not
    // accepted and the byte x matches no signature. Otherwise the first bytes decide, and a
    // signature must be complete: four bytes for PNG, and twelve for WebP, where RIFF and WEBP
    // enclose a four-byte size. RIFF1234WEB has eleven and gives no type.
    const QList<MimeCase> mimes{
        {QStringLiteral("image/png; q=1"), "x", QStringLiteral("image/png")},
        {QStringLiteral("Image/png"), "x", QString()},
        {{}, QByteArray("\x89PNG", 4), QStringLiteral("image/png")},
        {{}, QByteArray("\x89PN", 3), QString()},
        {{}, "GIF89a", QStringLiteral("image/gif")},
        {{}, "RIFF1234WEBPVP8", QStringLiteral("image/webp")},
        {{}, "RIFF1234WEBP", QStringLiteral("image/webp")},
        {{}, "RIFF1234WEB", QString()},
        {QStringLiteral("text/html"), "<html>", QString()},
    };
    for (const MimeCase &item : mimes)
        EXPECT_EQ(RemoteHttpSession::_imageMime(item.type, item.bytes), item.mime) << item.bytes.toStdString();

    // Numbers are held between 1 and 60 and lose their fraction, so 0.2 becomes 1, 300 becomes 60
    // and 7.9 becomes 7.
    EXPECT_EQ(RemoteHttpSession::timeoutOf(Json(0.2)), 1);
    EXPECT_EQ(RemoteHttpSession::timeoutOf(Json(300)), 60);
    EXPECT_EQ(RemoteHttpSession::timeoutOf(Json(7.9)), 7);
    // Text is not converted even when it holds a number; it gets the default of 20, as does a
    // missing value.
    EXPECT_EQ(RemoteHttpSession::timeoutOf(Json("30")), 20);
    EXPECT_EQ(RemoteHttpSession::timeoutOf(Json()), 20);
    // Encodes as JavaScript's encodeURIComponent does: the marks !*'()~ stay, and é becomes its
    // two UTF-8 bytes, %C3%A9.
    EXPECT_EQ(uriComponent(QStringLiteral("a b&c/é!*'()~")), QByteArray("a%20b%26c%2F%C3%A9!*'()~"));
}

} // namespace
