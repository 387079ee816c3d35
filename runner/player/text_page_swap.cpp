/*
 * Fetches a page over HTTP and offers its HTML to the page on screen, then reports through a
 * callback whether it was taken. start() leads to _fetched(), from there to the script's answer,
 * and then to _finish(). Both waits are asynchronous, so each step carries the generation it began
 * under; the counter moves on when a swap ends or is dropped, and older answers then count for
 * nothing. A set `_done` is what marks a swap as pending.
 */
#include "player/text_page_swap.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QWebEnginePage>

#include "player/renderer_command.h"

TextPageSwap::TextPageSwap(QWebEnginePage *page, QObject *parent) : QObject(parent), _page(page)
{
    // Pages come from the Console's loopback server; a proxy from the environment has no part in it.
    _net.setProxy(QNetworkProxy::NoProxy);
}

bool TextPageSwap::applies(const QUrl &url) const
{
    // Generated pages come from the loopback server and are titled with their type; a page from
    // elsewhere never gets to decide what is shown in its place.
    const QUrl current = _page->url();
    return _page->title() == QLatin1String("text") && !_page->isLoading() && url.isValid()
           && current.host() == QLatin1String("127.0.0.1") && url.scheme() == current.scheme()
           && url.host() == current.host() && url.port() == current.port();
}

void TextPageSwap::start(const QUrl &url, std::function<void(bool)> done)
{
    cancel();
    _done = std::move(done);
    // Read after cancel() has moved the counter, so it belongs to this swap alone.
    const quint64 generation = _generation;
    QNetworkRequest request(url);
    // A redirect is not followed; it arrives as a 3xx status and fails the check for 200.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    _reply = _net.get(request);
    connect(_reply, &QNetworkReply::finished, this, [this, reply = _reply.data(), generation] {
        reply->deleteLater();
        _fetched(reply, generation);
    });
}

void TextPageSwap::_fetched(QNetworkReply *reply, quint64 generation)
{
    // abort() emits finished at once, so a cancelled fetch comes through here from inside
    // cancel().
    if (generation != _generation)
        return;
    _reply = nullptr;
    if (reply->error() != QNetworkReply::NoError
        || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
        _finish(generation, false);
        return;
    }
    const QString html = QString::fromUtf8(reply->readAll());
    const QString url = reply->url().toString();
    // The two-argument arg() fills both places in one pass, so a "%2" inside the HTML stays as it
    // is.
    _page->runJavaScript(QStringLiteral("typeof window.__gpText==='function'&&window.__gpText(%1,%2)===true")
                             .arg(QString::fromUtf8(compactJson(html)), QString::fromUtf8(compactJson(url))),
                         [self = QPointer<TextPageSwap>(this), generation](const QVariant &shown) {
                             if (self)
                                 self->_finish(generation, shown.toBool());
                         });
}

void TextPageSwap::_finish(quint64 generation, bool shown)
{
    if (generation != _generation || !_done)
        return;
    // Emptied before the call, so the callback may start the next swap.
    std::function<void(bool)> done = std::move(_done);
    _done = nullptr;
    ++_generation;
    done(shown);
}

void TextPageSwap::cancel()
{
    ++_generation;
    _done = nullptr;
    if (_reply) {
        QNetworkReply *reply = _reply;
        _reply = nullptr;
        reply->abort();
    }
}

void TextPageSwap::giveUp()
{
    if (!_done)
        return;
    // Taken out first, because cancel() clears `_done`.
    std::function<void(bool)> done = std::move(_done);
    cancel();
    done(false);
}
