/*
 * Carries out HTTP exchanges described by a JSON object and answers with a JSON object. A request
 * is checked, its headers and body are put together once, and then it is sent hop by hop, with
 * redirects followed here and not by Qt. This lets each hop get the cookies of its own host and
 * its own method and body. Cookies live in memory per host, are filled from the replies and are
 * shared by the requests of one session. Problems come back as "ok" false with an "error" text; an
 * HTTP error status still counts as an answer.
 */
#include "remote/remote_http_session.h"

#include "base/signal_wait.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <memory>

namespace {

// Qt's own jar must keep nothing: the session's jar decides which host sees a cookie.
class NoCookieJar : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
};

Json failed(const QString &error)
{
    return Json{{"ok", false}, {"error", error.toStdString()}};
}

bool isRedirect(int status)
{
    // Other 3xx statuses, such as 304, are handed to the caller as ordinary answers.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The content type with "; charset=utf-8" added to a text or XML type that names no charset.
QByteArray withCharset(const QByteArray &type)
{
    const QByteArray lower = type.toLower();
    if (lower.contains("charset="))
        return type;
    // The type is compared in lower case but returned in its own spelling: "Text/HTML" becomes
    // "Text/HTML; charset=utf-8", while "application/json" stays as it is.
    if (lower.startsWith("text/") || lower.contains("xml"))
        return type + "; charset=utf-8";
    return type;
}

// The charset named in the content type is used, otherwise UTF-8 for JSON and ISO-8859-1 for the
// rest. No value is returned for a charset Qt does not know or for bytes that do not fit it, so
// broken text is not passed on.
std::optional<QString> decodeBody(const QString &contentType, const QByteArray &body)
{
    // Captures the name without quotes: both charset=utf-8 and charset="utf-8" give utf-8.
    static const QRegularExpression charsetPattern(QStringLiteral("charset\\s*=\\s*\"?([^\";\\s]+)"),
                                                   QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = charsetPattern.match(contentType);
    QString charset = match.hasMatch() ? match.captured(1)
                      : contentType.trimmed().startsWith(QLatin1String("application/json"), Qt::CaseInsensitive)
                          ? QStringLiteral("utf-8")
                          : QStringLiteral("iso-8859-1");
    QStringDecoder decoder(charset.toLatin1().constData(), QStringDecoder::Flag::Stateless);
    if (!decoder.isValid())
        return std::nullopt;
    QString text = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

QByteArray uriComponent(const QString &text)
{
    // Same result as JavaScript's encodeURIComponent, which also leaves !'()* alone: "a b/c"
    // becomes "a%20b%2Fc".
    return QUrl::toPercentEncoding(text, "!'()*");
}

RemoteHttpSession::RemoteHttpSession(QObject *parent) : QObject(parent)
{
    _client.setCookieJar(new NoCookieJar(&_client));
}

void RemoteHttpSession::close()
{
    // Checked at the start of request(), so no new exchange begins after this.
    _closed = true;
    _cookies.clear();
    _client.clearConnectionCache();
}

int RemoteHttpSession::timeoutOf(const Json &value)
{
    if (!value.is_number())
        return 20;
    // Seconds from 1 to 60, with the fraction cut off: 0 gives 1, 2.9 gives 2 and 100 gives 60.
    // Anything that is not a number gives 20.
    return int(std::clamp(value.get<double>(), 1.0, 60.0));
}

QByteArray RemoteHttpSession::formBody(const Json &object)
{
    QList<QByteArray> parts;
    // Names and values are both encoded, so an "=" or "&" within them does not split a pair: {"b":
    // "x&y"} becomes "b=x%26y".
    for (const auto &[key, value] : object.items())
        parts << uriComponent(QString::fromStdString(key)) + '=' + uriComponent(textForm(value));
    return parts.join('&');
}

// The image type of a reply, or "" when it is none. A declared "image/" type is believed and loses
// its parameters; otherwise the first bytes are compared with known signatures, which finds images
// sent under a general type.
QString RemoteHttpSession::_imageMime(const QString &contentType, const QByteArray &body)
{
    if (contentType.startsWith(QLatin1String("image/")))
        return contentType.section(QLatin1Char(';'), 0, 0);
    const auto startsWith = [&](qsizetype at, const char *bytes) {
        return body.mid(at, qsizetype(qstrlen(bytes))) == QByteArray(bytes);
    };
    if (body.size() >= 4 && startsWith(0, "\x89PNG"))
        return QStringLiteral("image/png");
    if (body.size() >= 3 && startsWith(0, "\xFF\xD8\xFF"))
        return QStringLiteral("image/jpeg");
    if (body.size() >= 4 && startsWith(0, "GIF8"))
        return QStringLiteral("image/gif");
    // A RIFF file has four bytes of size after its mark, so the "WEBP" that tells it from other
    // RIFF content stands at offset 8.
    if (body.size() >= 12 && startsWith(0, "RIFF") && startsWith(8, "WEBP"))
        return QStringLiteral("image/webp");
    return {};
}

// Keeps just name and value under the exact host name; path, domain and expiry are dropped. An
// empty value deletes the cookie, and a known name is overwritten in place.
void RemoteHttpSession::_storeCookies(const QString &host, const QString &setCookie)
{
    if (setCookie.isEmpty())
        return;
    // Qt joins repeated Set-Cookie headers with line breaks, other clients with commas; a comma
    // inside an expiry date is no split point.
    static const QRegularExpression splitPoint(QStringLiteral("(?:\\n|,(?=\\s*[A-Za-z0-9!#$%&'*+\\-.^_`|~]+=))"));
    // This creates an entry for a new host; it is removed again at the end if no cookie was kept.
    QList<QPair<QString, QString>> &jar = _cookies[host];
    for (const QString &piece : setCookie.split(splitPoint)) {
        const QString pair = piece.section(QLatin1Char(';'), 0, 0);
        const qsizetype equals = pair.indexOf(QLatin1Char('='));
        // Skips pieces without "=" or without a name before it. Only the first "=" divides, so
        // "a=b=c" is the cookie "a" with the value "b=c".
        if (equals < 1)
            continue;
        const QString name = pair.left(equals).trimmed();
        const QString value = pair.mid(equals + 1).trimmed();
        auto known = std::find_if(jar.begin(), jar.end(), [&](const auto &entry) { return entry.first == name; });
        if (value.isEmpty()) {
            if (known != jar.end())
                jar.erase(known);
        } else if (known != jar.end()) {
            known->second = value;
        } else {
            jar.append({name, value});
        }
    }
    if (jar.isEmpty())
        _cookies.remove(host);
}

// Each wait can suspend, so the request is taken by value and stays valid until the end. A
// "timeout" in the request applies only if the options set none.
QCoro::Task<Json> RemoteHttpSession::request(Json request, Options options)
{
    if (_closed)
        co_return failed(QStringLiteral("client closed"));
    const Json *urlValue = jsonMember(request, "url");
    if (!urlValue || !urlValue->is_string() || urlValue->get_ref<const std::string &>().empty())
        co_return failed(QStringLiteral("invalid url"));
    // Strict parsing refuses a malformed address instead of repairing it, and only http and https
    // with a host pass.
    QUrl url(qstr(*urlValue), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        || url.host().isEmpty())
        co_return failed(QStringLiteral("invalid url"));

    const Json *methodValue = jsonMember(request, "method");
    QByteArray method =
        methodValue && !methodValue->is_null() ? textForm(*methodValue).toUpper().toUtf8() : QByteArray("GET");

    // Header names compare without letter case; a later one replaces an earlier one.
    QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
    const auto setHeader = [&headers](const QByteArray &name, const QByteArray &value) {
        for (auto &entry : headers) {
            if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
                entry.second = value;
                return;
            }
        }
        headers.append({name, value});
    };
    // Applied over the JSON default, so a content type given by the caller replaces it.
    if (const Json *extra = jsonMember(request, "headers"); extra && extra->is_object()) {
        for (const auto &[name, value] : extra->items())
            setHeader(QByteArray::fromStdString(name), textForm(value).toUtf8());
    }

    QByteArray body;
    bool hasBody = false;
    if (const Json *bodyValue = jsonMember(request, "body"); bodyValue && !bodyValue->is_null()) {
        hasBody = true;
        const Json *form = jsonMember(request, "form");
        // Needs both a boolean true and an object. The content type is set after the caller's
        // headers and so replaces theirs. In the other case the body is sent in its text form.
        if (form && form->is_boolean() && form->get<bool>() && bodyValue->is_object()) {
            body = formBody(*bodyValue);
            setHeader("Content-Type", "application/x-www-form-urlencoded");
        } else {
            body = textForm(*bodyValue).toUtf8();
        }
    }
    // Done last, when the final content type is settled, whichever step above chose it.
    for (auto &entry : headers) {
        if (entry.first.compare("Content-Type", Qt::CaseInsensitive) == 0)
            entry.second = withCharset(entry.second);
    }

    // Without any setting this is 20 * 1000 = 20000 ms. It counts for each wait below, not for the
    // whole exchange.
    const int timeoutMs =
        1000 * (options.timeoutSeconds > 0 ? options.timeoutSeconds : timeoutOf(request.value("timeout", Json())));

    for (int hop = 0;; ++hop) {
        QNetworkRequest outgoing(url);
        // Qt must not follow redirects or handle cookies itself, because host, method and body are
        // decided anew for each hop below.
        outgoing.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        outgoing.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        outgoing.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        for (const auto &[name, value] : headers) {
            // A "Cookie" header from the caller is dropped; cookies come only from the session's
            // own store.
            if (name.compare("Cookie", Qt::CaseInsensitive) != 0)
                outgoing.setRawHeader(name, value);
        }
        // The cookies of this hop's host only, never those of the host that redirected here.
        const QString host = url.host();
        if (options.sendCookies && _cookies.contains(host)) {
            QStringList pairs;
            for (const auto &[name, value] : _cookies.value(host))
                pairs << name + QLatin1Char('=') + value;
            outgoing.setRawHeader("Cookie", pairs.join(QStringLiteral("; ")).toUtf8());
        }
        std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
            _client.sendCustomRequest(outgoing, method, hasBody ? body : QByteArray()),
            [](QNetworkReply *r) { r->deleteLater(); });
        QNetworkReply *raw = reply.get();
        // The first wait ends when the response head arrives and the second, with the full time
        // again, when the body is complete. With 20 s, one hop can thus take up to 40 s.
        if (!raw->isFinished()
            && co_await SignalWait(timeoutMs)
                       .on(raw, &QNetworkReply::metaDataChanged, 1)
                       .on(raw, &QNetworkReply::finished, 2)
                   == SignalWait::TimedOut) {
            raw->abort();
            co_return failed(QStringLiteral("timeout waiting for the response"));
        }
        if (!raw->isFinished()
            && co_await SignalWait(timeoutMs).on(raw, &QNetworkReply::finished, 1) == SignalWait::TimedOut) {
            raw->abort();
            co_return failed(QStringLiteral("timeout reading the response"));
        }
        const QVariant statusValue = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Only a missing status counts as a failure. For a 404 or 500 Qt reports an error as well,
        // but there is a response, and it goes to the caller.
        if (!statusValue.isValid())
            co_return failed(raw->errorString());
        const int status = statusValue.toInt();
        // Comes before the redirect test, so that cookies set by a redirecting reply are kept,
        // under the host that sent them.
        if (options.sendCookies)
            _storeCookies(host, QString::fromUtf8(raw->rawHeader("set-cookie")));
        if (isRedirect(status) && raw->hasRawHeader("location")) {
            // The hop count starts at 0, so exactly kMaxRedirects redirects are followed and the
            // next one fails.
            if (hop >= kMaxRedirects)
                co_return failed(QStringLiteral("too many redirects"));
            const QUrl next = url.resolved(QUrl(QString::fromUtf8(raw->rawHeader("location"))));
            if (!next.isValid() || (next.scheme() != QLatin1String("http") && next.scheme() != QLatin1String("https")))
                co_return failed(QStringLiteral("invalid redirect"));
            // A 303 turns every method but HEAD into GET; 301 and 302 do so for POST only. In
            // these cases the body is dropped. A PUT answered by 302, and anything answered by 307
            // or 308, is repeated with its method and body.
            if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
                if (method != "HEAD")
                    method = "GET";
                hasBody = false;
                body.clear();
            }
            url = next;
            continue;
        }

        const QByteArray bytes = raw->readAll();
        Json headersOut = Json::object();
        for (const auto &[name, value] : raw->rawHeaderPairs()) {
            // Repeated headers that Qt joined with line breaks become one comma list: "a" and "b"
            // give "a,b". Names are lower-cased so the caller can look them up in one spelling.
            QList<QByteArray> values = value.split('\n');
            for (QByteArray &one : values)
                one = one.trimmed();
            headersOut[name.toLower().toStdString()] = values.join(',').toStdString();
        }
        const QString contentType = QString::fromUtf8(raw->rawHeader("content-type"));
        Json reply_ = Json{{"ok", true}, {"status", status}, {"headers", headersOut}};
        // Image bytes are not text and cannot stand in a JSON string, so they travel as base64 in
        // "bodyBase64" and "body" stays empty.
        if (const QString image = _imageMime(contentType, bytes); !image.isEmpty()) {
            reply_["body"] = "";
            reply_["bodyBase64"] = bytes.toBase64().toStdString();
            reply_["contentType"] = image.toStdString();
        } else {
            const std::optional<QString> text = decodeBody(contentType, bytes);
            // Text that cannot be decoded fails the whole request, even though the exchange itself
            // succeeded.
            if (!text)
                co_return failed(QStringLiteral("cannot decode the body"));
            reply_["body"] = text->toStdString();
        }
        co_return reply_;
    }
}
