#pragma once
// The renderer's window in player mode: borderless, above other windows, without a task-bar entry,
// covering exactly the area's rectangle, with one web view that shows the area's page.
#include <QJsonObject>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QWidget>

#include <optional>

class QWebEngineView;
class QWebEnginePage;
class QWebEngineProfile;
class QWebChannel;
class PageBridge;
class RendererClient;
class TextPageSwap;
class QWebEngineHttpRequest;
struct ControlAction;
struct DisplayRequest;

struct PlayerOptions {
    QString name;
    int port = 0;
    // [top, left, width, height, screen width, screen height] in desktop pixels.
    std::optional<QList<double>> rect;
    bool hidden = false;

    static PlayerOptions fromArguments(const QStringList &arguments);
};

class PlayerWindow : public QWidget {
    Q_OBJECT
public:
    PlayerWindow(PlayerOptions options, RendererClient *client);
    ~PlayerWindow() override;

    // Connects to the Console and announces the area.
    void start();

private:
    void _show();
    void _onCommand(const QJsonObject &message);
    void _place(const QList<double> &rect);
    void _display(const DisplayRequest &display);
    void _load(const QWebEngineHttpRequest &request);
    void _control(const ControlAction &action);
    void _toPage(const QJsonValue &detail);
    void _installBootstrap();
    void _close();
    bool eventFilter(QObject *watched, QEvent *event) override;

    PlayerOptions _options;
    RendererClient *_client;
    QWebEngineProfile *_profile;
    QWebEnginePage *_page;
    QWebEngineView *_view;
    QWebChannel *_channel;
    PageBridge *_bridge;
    TextPageSwap *_swap;
    QString _lang = QStringLiteral("en");
    QJsonObject _env;
    QJsonValue _vars;
    // The bootstrap script the page has now, and the one the document on screen was made with.
    QString _bootstrapSource;
    QString _documentBootstrap;
    bool _awaitingLoad = false;
    bool _closing = false;
    // Shaking the pointer over the area asks for the console window.
    int _shakeTurns = 0;
    int _shakeLastX = 0;
    int _shakeDirection = 0;
    qint64 _shakeStartMs = 0;
};
