#pragma once
// The hidden page that plays background music: a web page without a view, in the shared web view
// environment, whose media element does the playing. The host drives it by evaluating script texts;
// the page reports "ended" and "error" back through its "bgmEvent" handler.
#include <QObject>
#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

class QWebChannel;
class QWebEnginePage;

class BgmPage : public QObject {
    Q_OBJECT
public:
    // Creates the page and waits for its first load (at most loadTimeoutMs); fails with a state
    // failure "bgm webview unavailable" when the page cannot be made.
    static QCoro::Task<BgmPage *> create(QObject *parent, int loadTimeoutMs);

    // Evaluates a script text and waits (at most 10 s) for its value.
    QCoro::Task<QVariant> run(QString script);
    QWebEnginePage *page() const { return _page; }

    // The fixed player document.
    static QString playerHtml();

signals:
    void bgmEvent(const QString &word);

private:
    explicit BgmPage(QObject *parent);
    QWebEnginePage *_page = nullptr;
    QWebChannel *_channel = nullptr;
};

// What the page's script-to-host handler calls.
class BgmEventHandler : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
public slots:
    void bgmEvent(const QVariant &word);
signals:
    void received(const QString &word);
};
