#pragma once
// The remote application's native bridge "gpNative": each call carries one JSON object naming its
// operation in "oper" and is answered with one JSON value. Only pages of the remote package are
// answered; a call from any other page is dropped.
#include "base/json.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>

class QWebEngineView;
class RemoteShellPage;

class RemoteBridge : public QObject {
    Q_OBJECT
public:
    // The largest argument text a call may carry.
    static constexpr qsizetype kMaxCallBytes = 4 * 1024 * 1024;
    static constexpr int kServeTtl = 3600;

    explicit RemoteBridge(RemoteShellPage *page);

    // The open-file dialog: a filter kind ("custom", "audio", "video", "media", "any"), the allowed
    // extensions, several files or one; the chosen paths, empty when cancelled. Tests replace it.
    using FilePicker = std::function<QCoro::Task<QStringList>(QString kind, QStringList extensions, bool multiple)>;
    FilePicker picker;

    QCoro::Task<Json> _onNative(Json arguments, bool isPanel);

    QCoro::Task<Json> _pickFile(Json request);
    QCoro::Task<Json> _serveFile(Json request);
    QCoro::Task<Json> _retainResource(Json request);
    QCoro::Task<Json> _prefs(Json request);
    Json _lanInfo();
    Json _uiState(const Json &request);
    QCoro::Task<Json> _httpProxy(Json request);
    QCoro::Task<Json> _deviceToken();
    QCoro::Task<Json> _diskUpload(Json request);
    // Runs a dialog with the window's always-on-top lifted for its duration.
    QCoro::Task<QStringList> _withPickerTopmost(QString kind, QStringList extensions, bool multiple);

    // The filter of the picker for the "types" of a pickFile call.
    struct Filter {
        QString kind;
        QStringList extensions;
    };
    static Filter filterFor(const Json &types);
    // A path the user picked on this page, or one inside the kept-resources folder.
    bool _mayServe(const QString &path) const;

    QSet<QString> pickedPaths;

Q_SIGNALS:
    void _tokenFetched();

private:
    QPointer<RemoteShellPage> _page;
    bool _fetchingToken = false;
    Json _lastTokenReply;
};

// The object a web view's channel publishes as "gpNative": the page's script posts calls, the answer
// comes back by the replied signal under the call's number.
class RemoteNativeChannel : public QObject {
    Q_OBJECT
public:
    RemoteNativeChannel(RemoteShellPage *page, QWebEngineView *view, bool isPanel);

    Q_INVOKABLE void call(int id, const QString &arguments);

Q_SIGNALS:
    void replied(int id, bool ok, const QString &json);

private:
    QCoro::Task<> _answer(int id, QString arguments);

    QPointer<RemoteShellPage> _page;
    QPointer<QWebEngineView> _view;
    bool _isPanel;
};
