#pragma once
// Shows a text page in the text page already on screen: the new page's file is fetched from its
// address and handed to the page (window.__gpText), which takes it only when the two differ in their
// parameters alone and then shows it as the loaded page would. That spares the web engine a new
// document; whatever the page does not take is loaded as usual by the caller.
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>

class QNetworkReply;
class QWebEnginePage;

class TextPageSwap : public QObject {
    Q_OBJECT
public:
    explicit TextPageSwap(QWebEnginePage *page, QObject *parent = nullptr);

    // Whether the page on screen, loaded and done, is a text page of the loopback origin of `url`.
    bool applies(const QUrl &url) const;
    // `done(true)` once the text is in place, `done(false)` when the page must be loaded instead;
    // never called for a swap cancelled before.
    void start(const QUrl &url, std::function<void(bool shown)> done);
    bool pending() const { return bool(_done); }
    // Drops the swap under way without a word.
    void cancel();
    // Ends the swap under way at once as "load it instead".
    void giveUp();

private:
    void _fetched(QNetworkReply *reply, quint64 generation);
    void _finish(quint64 generation, bool shown);

    QWebEnginePage *_page;
    QNetworkAccessManager _net;
    QPointer<QNetworkReply> _reply;
    std::function<void(bool)> _done;
    quint64 _generation = 0;
};
