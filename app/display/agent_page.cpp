/*
 * Builds a settings page for the local agent service and keeps it in step with two sources. The
 * service view's changed signal refreshes the endpoint and client count, while the config's
 * changed signal refreshes the pairing code, the area switches and the two buttons that need the
 * agent enabled. The switches write to the config and its signal brings the stored state back to
 * the page. The constructor has to create the labels and the area container before calling
 * _refresh and _followConfig, which use them unchecked. The coroutines can outlast the page, so
 * they test for it after each wait.
 */
#include "display/agent_page.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

#include "core/settings/app_config.h"
#include "display/console_service_view.h"
#include "display/menu_panel.h"
#include "display/page_parts.h"
#include "l10n/s.h"

namespace {

// The language is chosen at the call, so text already set on a widget does not follow a later
// language change.
QString tr2(const char *zh, const char *en)
{
    return S::zh() ? QString::fromUtf8(zh) : QString::fromUtf8(en);
}

QLabel *label(const QString &text, const QString &style, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setStyleSheet(style);
    return l;
}

// A row with a title (and a subtitle) at the left and a widget at the right.
QWidget *row(const QString &title, QLabel *subtitle, QWidget *end, QWidget *parent)
{
    // Adding subtitle and end to the layout makes box their parent, so deleting a row also deletes
    // its switch; _followConfig relies on this.
    auto *box = new QWidget(parent);
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 4, 0, 4);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(label(title, QStringLiteral("font-size: 14px;"), box));
    if (subtitle)
        texts->addWidget(subtitle);
    // Stretch 1 hands the spare width to the texts and keeps the end widget at the right edge.
    layout->addLayout(texts, 1);
    if (end)
        layout->addWidget(end);
    return box;
}

} // namespace

AgentPage::AgentPage(AppConfig *config, ConsoleServiceView *service, Actions actions, QWidget *parent)
    : QWidget(parent), _config(config), _service(service), _actions(std::move(actions))
{
    setObjectName(QStringLiteral("agentPage"));
    QVBoxLayout *column = nullptr;
    QWidget *body = fillWithScrollingPage(this, &column);
    const QString dim = QStringLiteral("font-size: 12px; color: rgba(255,255,255,0.6);");

    column->addWidget(
        label(tr2("让 AI 通过局域网了解并控制这台显示屏。Agent 与其他控制方式优先级相同，不接管、不独占区域。",
                  "Let AI inspect and control this display over LAN. Agent has the same priority as "
                  "other controllers and never takes exclusive control."),
              dim, body));

    // Stays empty until _refresh at the end of the constructor; the same holds for the client
    // count below.
    _endpoint = label(QString(), dim, body);
    QWidget *enabled = smallSwitch([this](bool on) { _config->saveAgentEnabled(on); }, _config->agentEnabled, body);
    enabled->setObjectName(QStringLiteral("agentEnabled"));
    column->addWidget(row(tr2("启用 Agent 服务", "Enable Agent service"), _endpoint, enabled, body));

    _clients = label(QString(), QStringLiteral("font-size: 14px;"), body);
    _clients->setObjectName(QStringLiteral("agentClients"));
    column->addWidget(row(tr2("已连接 Agent", "Connected agents"), nullptr, _clients, body));

    column->addWidget(label(tr2("允许控制的显示区域", "Areas agents may control"), dim, body));
    // The area rows get a container of their own so that _followConfig can delete its children
    // without touching the rest of the page.
    _areas = new QWidget(body);
    _areas->setObjectName(QStringLiteral("agentAreas"));
    auto *areaRows = new QVBoxLayout(_areas);
    areaRows->setContentsMargins(0, 0, 0, 0);
    areaRows->setSpacing(0);
    column->addWidget(_areas);

    auto *buttons = new QHBoxLayout;
    auto *copy = new QPushButton(tr2("复制接入提示词", "Copy connection prompt"), body);
    copy->setObjectName(QStringLiteral("copyPrompt"));
    // Sets the starting state only; the config handler below repeats it for this button and for
    // preview on later changes.
    copy->setEnabled(_config->agentEnabled);
    connect(copy, &QPushButton::clicked, this, [this] { _copyPrompt(); });
    auto *preview = new QPushButton(tr2("预览工作界面", "Preview workspace"), body);
    preview->setObjectName(QStringLiteral("previewWorkspace"));
    preview->setEnabled(_config->agentEnabled);
    connect(preview, &QPushButton::clicked, this, [this] { _service->previewAgentWorkspace(); });
    auto *plugins = new QPushButton(tr2("自定义插件", "Custom plugins"), body);
    plugins->setObjectName(QStringLiteral("customPlugins"));
    connect(plugins, &QPushButton::clicked, this, [this] {
        if (_actions.openPlugins)
            _actions.openPlugins();
    });
    // The page stays while the settings change under it (the panel keeps shown pages): follow the switch.
    connect(_config, &AppConfig::changed, this, [this, copy, preview] {
        copy->setEnabled(_config->agentEnabled);
        preview->setEnabled(_config->agentEnabled);
        _followConfig();
    });
    buttons->addWidget(copy);
    buttons->addWidget(preview);
    buttons->addWidget(plugins);
    buttons->addStretch(1);
    column->addLayout(buttons);

    // _followConfig fills this label and hides it while no code is stored. Selectable text lets
    // the user copy the code by hand.
    _pairCode = label(QString(), QStringLiteral("font-size: 14px; color: rgb(100,181,246);"), body);
    _pairCode->setObjectName(QStringLiteral("pairCode"));
    _pairCode->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_pairCode);

    auto *links = new QHBoxLayout;
    auto *docs = new QPushButton(tr2("查看协议文档", "View protocol documentation"), body);
    docs->setFlat(true);
    // Address and port are read at the click, so the link uses the current values and not those
    // from when the page was built.
    connect(docs, &QPushButton::clicked, this, [this] {
        QDesktopServices::openUrl(
            QUrl(QStringLiteral("http://%1:%2/agent/v1/docs").arg(address()).arg(_service->agentPort())));
    });
    auto *reset = new QPushButton(tr2("重置会话令牌", "Reset session token"), body);
    reset->setObjectName(QStringLiteral("resetToken"));
    reset->setFlat(true);
    connect(reset, &QPushButton::clicked, this, [this] { _resetToken(); });
    links->addWidget(docs);
    links->addWidget(reset);
    links->addStretch(1);
    column->addLayout(links);

    column->addWidget(label(tr2("提示词包含一次性配对码，有效期 10 分钟。Agent 首次连接后应保存 hello "
                                "返回的会话令牌。插件查询会优先搜索官方插件。",
                                "The prompt contains a 10-minute pairing code. The agent should save the session "
                                "token returned by hello. Official plugins are searched first."),
                            dim, body));
    column->addStretch(1);

    connect(_service, &ConsoleServiceView::changed, this, &AgentPage::_refresh);
    // The signals report later changes; these two calls supply the first values.
    _refresh();
    _followConfig();
}

QString AgentPage::address() const
{
    const QString lip = _service->lip();
    return lip.isEmpty() ? QStringLiteral("127.0.0.1") : lip;
}

void AgentPage::_refresh()
{
    _endpoint->setText(QStringLiteral("ws://%1:%2/agent/v1").arg(address()).arg(_service->agentPort()));
    _clients->setText(QString::number(_service->agentClientCount()));
}

// The pairing code and the area switches show what is stored: a new code or a used one, and the
// allow-list emptied by taking the last area out (which allows every area again).
void AgentPage::_followConfig()
{
    _pairCode->setVisible(!_config->agentPairCode.isEmpty());
    _pairCode->setText(tr2("配对码", "Pairing code") + QStringLiteral(": ") + _config->agentPairCode);

    QStringList names;
    for (const AreaDef &area : _config->layout.areas)
        names << area.name;
    // Rows are rebuilt only when the names or their order differ, for example when [A, B] becomes
    // [A, B, C]. Rebuilding on each config change could delete the very switch whose toggle caused
    // that change.
    if (names != _areaNames) {
        _areaNames = names;
        // Direct children only: each row deletes its own label and switch, so a recursive list
        // would hold pointers to widgets already deleted.
        qDeleteAll(_areas->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly));
        for (const QString &name : std::as_const(names)) {
            // The switch starts off and gets its real state in the loop below. Its handler copies
            // the name, but reads _areaNames when toggled, so it passes the list current at that
            // moment.
            QWidget *allowed = smallSwitch(
                [this, name](bool on) { _config->setAgentAreaAllowed(name, on, _areaNames); }, false, _areas);
            allowed->setObjectName(QStringLiteral("area_") + name);
            _areas->layout()->addWidget(row(name, nullptr, allowed, _areas));
        }
    }
    for (const QString &name : std::as_const(names)) {
        // The search is recursive, as the switch sits inside its row. It relies on the rows
        // matching names, which the rebuild above ensures.
        auto *allowed = _areas->findChild<QAbstractButton *>(QStringLiteral("area_") + name);
        // Showing the stored state must not count as a user's toggle, so the signals of setChecked
        // are held back until the end of this pass.
        const QSignalBlocker quiet(allowed);
        allowed->setChecked(_config->agentAreaAllowed(name));
    }
}

QString AgentPage::connectionPrompt(const QString &address, int port, const QString &pairCode)
{
    // Each arg call replaces all places of the lowest marker left, so the address fills both %1,
    // then the port both %2, then the code %3. The order of the calls therefore matters.
    return QStringLiteral("请作为我的光帆控制助手。先阅读 http://%1:%2/agent/v1/docs，然后连接 ws://%1:%2/agent/v1，"
                          "使用配对码 %3。配对后保存 hello 返回的 sessionToken。你可以查询显示区域、内容和插件，"
                          "并使用文档中的命令控制屏幕。需要插件能力时，优先查询官方插件。")
        .arg(address)
        .arg(port)
        .arg(pairCode);
}

QCoro::Task<> AgentPage::_copyPrompt()
{
    QPointer<AgentPage> self(this);
    AppConfig *config = _config;
    // The new code has to be stored before the prompt is built, or the prompt would carry the
    // previous one. The page may be destroyed during this wait, hence the check that follows.
    co_await config->newAgentPairCode();
    if (!self)
        co_return;
    QApplication::clipboard()->setText(connectionPrompt(address(), _service->agentPort(), config->agentPairCode));
    // Unlike openPlugins, showMessage is called without a test, so whoever creates the page must
    // supply it.
    _actions.showMessage(tr2("接入提示词已复制", "Connection prompt copied"), 1500);
}

QCoro::Task<> AgentPage::_resetToken()
{
    QPointer<AgentPage> self(this);
    // The message follows a completed reset; an exception from this wait skips it.
    co_await _config->resetAgentToken();
    if (self)
        _actions.showMessage(tr2("会话令牌已重置，旧连接已断开", "Session token reset; existing connections closed"),
                             1500);
}
