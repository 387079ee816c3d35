// The menu panel's header and home page: identity, status and access mode, the mode capsule, the
// control code, the remote-control QR code, the active remote and the LAN addresses.
#include "display/menu_panel.h"

#include "core/reports/device_profile.h"
#include "core/settings/app_config.h"
#include "display/console_service_view.h"
#include "display/flow_layout.h"
#include "display/line_icon.h"
#include "display/page_parts.h"
#include "display/qr_code.h"
#include "l10n/s.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#ifndef GP_REMOTE_WEB_HOST
// Must be a string literal without a trailing slash: remoteAddress joins it at compile time with a
// literal that begins with "/remote/". The build can define its own value before this point.
#define GP_REMOTE_WEB_HOST "https://www.morvane.com"
#endif

namespace {

// Builds its content again for each new size it is given (the home page's arrangement depends on it).
class SizedHost : public QWidget {
public:
    // Nothing is filled here. The first resize event does it, when the host has a size to arrange
    // for.
    SizedHost(std::function<void(QWidget *, QSize)> fill, QWidget *parent) : QWidget(parent), _fill(std::move(fill)) {}

protected:
    // Throws the old content away and has _fill build a new one, so no pointer to a widget inside
    // the host may be kept across a resize.
    void resizeEvent(QResizeEvent *) override
    {
        // Qt can deliver a resize event without a new size; rebuilding then would destroy the
        // widgets for nothing.
        if (size() == _built)
            return;
        // Noted before _fill runs, so that an event for this same size arriving during the fill
        // returns at the check above.
        _built = size();
        // Direct children are enough, since each deletes its own subtree. A recursive list would
        // also hold grandchildren that are already gone by the time their turn comes.
        qDeleteAll(findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly));
        // A widget accepts a new layout only when it has none, so the old one has to go before
        // _fill installs its own. The layout is not a widget, so the deletion above leaves it in
        // place.
        delete layout();
        _fill(this, size());
    }

private:
    std::function<void(QWidget *, QSize)> _fill;
    // Starts as the invalid size -1 x -1, which differs from any real size, so the first event
    // gets through to the fill.
    QSize _built;
};

// A flat 18 px button that calls tap on a click. tap must hold a function, because calling an
// empty std::function throws. The button is also the connection's context, so the callback goes
// away with it.
QToolButton *iconButton(LineIcon icon, const QColor &color, QWidget *parent, std::function<void()> tap)
{
    auto *button = new QToolButton(parent);
    button->setIcon(lineIcon(icon, 18, color));
    button->setIconSize(QSize(18, 18));
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 4px; border-radius: 6px; }"
                                         "QToolButton:hover { background: rgba(255,255,255,0.08); }"));
    button->setCursor(Qt::PointingHandCursor);
    QObject::connect(button, &QToolButton::clicked, button, [tap = std::move(tap)] { tap(); });
    return button;
}

} // namespace

// Builds the query in a fixed order: id, then lip if there is one, then the from marker. Id 42
// with an empty lip gives "?id=42&from=software"; with a lip, "&lip=" and its text stand between
// the two.
QString MenuPanel::remoteAddress(qint64 deviceId, const QString &lip)
{
    QString address = QStringLiteral(GP_REMOTE_WEB_HOST "/remote/?id=") + QString::number(deviceId);
    if (!lip.isEmpty())
        address += QStringLiteral("&lip=") + lip;
    return address + QStringLiteral("&from=software");
}

// Needs _content to be set already, as the parts are created under it. The arrangement is chosen
// once, at build time: from 520 px everything but the profile line shares one row, while at 519 px
// the capsule moves to a second row and stretches.
QWidget *MenuPanel::_buildHeader()
{
    auto *header = new QWidget(_content);
    header->setObjectName(QStringLiteral("header"));
    auto *column = new QVBoxLayout(header);
    column->setContentsMargins(16, 10, 12, 8);
    column->setSpacing(6);
    // The window is the width the header gets; its own width is not known before layout.
    const bool wide = window()->width() >= 520;
    if (wide) {
        auto *row = new QHBoxLayout;
        row->addWidget(idPart(false));
        row->addStretch(1);
        row->addWidget(_buildModeCapsule(false));
        row->addWidget(_buildAgentEntry());
        row->addWidget(_buildSettingsEntry());
        column->addLayout(row);
        // The wide form puts the profile line under the whole row. In the narrow form idPart(true)
        // adds it instead, so it appears once either way.
        column->addWidget(_buildProfileLine());
    } else {
        column->addWidget(idPart(true));
        auto *row = new QHBoxLayout;
        row->addWidget(_buildModeCapsule(true), 1);
        row->addWidget(_buildAgentEntry());
        row->addWidget(_buildSettingsEntry());
        column->addLayout(row);
    }
    return header;
}

// Reads id and status from the service at this moment; the labels do not follow later changes, so
// a new value needs a new header. stacked decides whether the profile line belongs to this part or
// is left to the caller.
QWidget *MenuPanel::idPart(bool stacked)
{
    auto *part = new QWidget(_content);
    auto *column = new QVBoxLayout(part);
    column->setContentsMargins(0, 0, 0, 0);
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    const qint64 id = _service->deviceId();
    // Ids start at 1. Zero or a negative number means there is none: the label then shows the
    // unauthorized text and does not react to taps. The lambda holds its own copy of id, so a tap
    // copies the number on display even if the service has a new one by then.
    QLabel *identity = id >= 1 ? new TapLabel(
                           QStringLiteral("ID ") + QString::number(id), [this, id] { _copyDeviceId(id); }, part)
                               : new QLabel(S::unauthorized(), part);
    identity->setObjectName(QStringLiteral("identity"));
    identity->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold;"));
    row->addWidget(identity);
    const QString status = _service->status();
    auto *dot = new QLabel(part);
    dot->setObjectName(QStringLiteral("statusDot"));
    dot->setFixedSize(8, 8);
    // Only the exact text "online" turns the dot green; an empty or unknown status is grey, and
    // the label beside it shows the status as it came. The 4 px radius on 8 x 8 px makes the dot a
    // circle.
    dot->setStyleSheet(
        QStringLiteral("border-radius: 4px; background: %1;")
            .arg(status == QLatin1String("online") ? QStringLiteral("#4CAF50") : QStringLiteral("#9E9E9E")));
    auto *statusText = new QLabel(status, part);
    statusText->setObjectName(QStringLiteral("status"));
    statusText->setStyleSheet(QStringLiteral("font-size: 11px; color: rgba(255,255,255,0.5);"));
    row->addWidget(dot);
    row->addWidget(statusText);
    row->addWidget(_buildModeBadge());
    row->addStretch(1);
    column->addLayout(row);
    if (stacked)
        column->addWidget(_buildProfileLine());
    return part;
}

QWidget *MenuPanel::_buildModeBadge()
{
    const QString mode = _service->accessMode();
    // Platform is the fallback: an empty or unknown mode gets that label too.
    const QString text = mode == QLatin1String("gateway")  ? S::modeGateway()
                         : mode == QLatin1String("broker") ? S::modeBroker()
                                                           : S::modePlatform();
    auto *badge = new TapLabel(
        text, [this] { _showPvtDetail(); }, _content);
    badge->setObjectName(QStringLiteral("modeBadge"));
    badge->setStyleSheet(
        QStringLiteral("font-size: 10px; color: rgba(255,255,255,0.7); border: 1px solid rgba(255,255,255,0.3);"
                       " border-radius: 4px; padding: 1px 5px;"));
    return badge;
}

// Joins the bench id and the profile text. Bench 12 with the profile "Hall" reads as the label,
// then ": 12 | Hall"; bench 0 with an empty profile shows the not-set text and no separator.
QWidget *MenuPanel::_buildProfileLine()
{
    const qint64 bench = _service->benchId();
    QString text = S::consoleId() + QStringLiteral(": ") + (bench >= 1 ? QString::number(bench) : S::notSet());
    // The name and remark the device has in the cloud (cached; the product name until fetched).
    if (const QString profile = DeviceProfile::get().text(); !profile.isEmpty())
        text += QStringLiteral(" | ") + profile;
    auto *line = new TapLabel(
        text, [this] { _open(QStringLiteral("about")); }, _content);
    line->setObjectName(QStringLiteral("profileLine"));
    line->setWordWrap(true);
    line->setMaximumHeight(line->fontMetrics().lineSpacing() * 2 + 2);
    line->setStyleSheet(QStringLiteral("font-size: 12px; color: rgba(255,255,255,0.6);"));
    return line;
}

QWidget *MenuPanel::_buildAgentEntry()
{
    const bool on = _config->agentEnabled;
    const int size = on ? 20 : 18;
    QToolButton *button = iconButton(LineIcon::Robot, on ? QColor(100, 181, 246) : QColor(255, 255, 255, 120), _content,
                                     [this] { _open(QStringLiteral("agent")); });
    button->setObjectName(QStringLiteral("agentEntry"));
    // iconButton has made the icon at 18 px. The enabled state uses 20 px, so both the picture and
    // the icon size are set again to match.
    button->setIcon(lineIcon(LineIcon::Robot, size, on ? QColor(100, 181, 246) : QColor(255, 255, 255, 120)));
    button->setIconSize(QSize(size, size));
    // Appended to the sheet from iconButton, not put in its place, so the missing border, the
    // padding and the rounded corners stay. The tint applies while the agent is enabled.
    if (on)
        button->setStyleSheet(button->styleSheet()
                              + QStringLiteral("QToolButton { background: rgba(33,150,243,0.18); }"));
    return button;
}

QWidget *MenuPanel::_buildSettingsEntry()
{
    QToolButton *button =
        iconButton(LineIcon::Gear, QColor(255, 255, 255, 179), _content, [this] { _open(QStringLiteral("settings")); });
    button->setObjectName(QStringLiteral("settingsEntry"));
    return button;
}

// icon is a LineIcon value passed as int, because the class header does not declare that enum.
// Pass nothing but a converted LineIcon, since the cast back below checks nothing.
QWidget *MenuPanel::_capsuleHalf(int icon, const QString &text, bool highlighted, std::function<void()> tap)
{
    auto *half = new QToolButton(_content);
    half->setText(text);
    half->setIcon(lineIcon(LineIcon(icon), 14, highlighted ? Qt::white : QColor(255, 255, 255, 153)));
    half->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // 28 px plus the capsule's 1 px margin above and below fills its fixed height of 30 px. The 14
    // px radius in the style sheets is half of this height, so change them together.
    half->setFixedHeight(28);
    half->setCursor(Qt::PointingHandCursor);
    half->setStyleSheet(
        highlighted
            ? QStringLiteral("QToolButton { background: rgb(33,150,243); color: white; font-weight: bold; border: none;"
                             " border-radius: 14px; padding: 0 10px; font-size: 12px; }")
            : QStringLiteral("QToolButton { background: transparent; color: rgba(255,255,255,0.6); border: none;"
                             " border-radius: 14px; padding: 0 10px; font-size: 12px; }"));
    connect(half, &QToolButton::clicked, this, [tap = std::move(tap)] { tap(); });
    return half;
}

// Both halves can be unlit: the screen half is lit outside remote mode while an area is open, the
// remote half in remote mode. In remote mode the screen half stays unlit even if areas are open.
QWidget *MenuPanel::_buildModeCapsule(bool stretched)
{
    const bool remote = _config->mode == QLatin1String("remote");
    auto *capsule = new QWidget(_content);
    capsule->setObjectName(QStringLiteral("modeCapsule"));
    capsule->setAttribute(Qt::WA_StyledBackground);
    capsule->setFixedHeight(30);
    // Selecting by object name keeps the border on the capsule itself; a rule without a selector
    // would reach the child widgets as well.
    capsule->setStyleSheet(
        QStringLiteral("#modeCapsule { border: 1px solid rgba(255,255,255,0.2); border-radius: 15px; }"));
    auto *row = new QHBoxLayout(capsule);
    row->setContentsMargins(1, 1, 1, 1);
    row->setSpacing(0);
    QWidget *screen = _capsuleHalf(int(LineIcon::Screen), S::capsuleScreen(), !remote && _service->anyAreaOpen(),
                                   [this] { _onTapScreen(); });
    screen->setObjectName(QStringLiteral("capsuleScreen"));
    QWidget *remoteHalf = _capsuleHalf(int(LineIcon::Remote), S::capsuleRemote(), remote, [this] { _onTapRemote(); });
    remoteHalf->setObjectName(QStringLiteral("capsuleRemote"));
    auto *divider = new QWidget(capsule);
    divider->setFixedSize(1, 16);
    divider->setAttribute(Qt::WA_StyledBackground);
    divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,0.2);"));
    row->addWidget(screen, stretched ? 1 : 0);
    row->addWidget(divider);
    row->addWidget(remoteHalf, stretched ? 1 : 0);
    return capsule;
}

// One tap does one of three things: leave remote mode, close the open areas, or enter the display.
// Leaving remote mode opens no area, so entering the display from there takes a second tap.
void MenuPanel::_onTapScreen()
{
    if (_config->mode == QLatin1String("remote")) {
        QPointer<AppConfig> config = _config;
        // The returned task is not awaited; a QCoro task starts at the call and goes on after the
        // object is dropped. The action holds a QPointer instead of this, and tests it when it
        // runs, because the settings object may be gone by then.
        cfgApply(QStringLiteral("mode"), QStringLiteral("screen"), [config]() -> QCoro::Task<> {
            if (config)
                co_await config->saveMode(QStringLiteral("screen"));
        });
        return;
    }
    if (_service->anyAreaOpen()) {
        _service->closeAllAreas();
        return;
    }
    // Guarded pointer, since the window can be destroyed while enterDisplay is awaited.
    QPointer<QWidget> window = this->window();
    QPointer<ConsoleServiceView> service = _service;
    // The lambda captures nothing on purpose of lifetime: parameters are copied into the
    // coroutine's frame, while captures would live in the closure, a temporary that is destroyed
    // at the end of this statement, before the coroutine resumes.
    [](QPointer<ConsoleServiceView> service, QPointer<QWidget> window) -> QCoro::Task<> {
        // The window is minimized after this has finished, so it stays up while the display is
        // being entered.
        co_await service->enterDisplay();
        if (window)
            window->showMinimized();
    }(service, window);
}

void MenuPanel::_onTapRemote()
{
    // Unlike the screen half, this one is no toggle: a tap in remote mode changes nothing and does
    // not reach closeAllAreas.
    if (_config->mode == QLatin1String("remote"))
        return;
    QPointer<AppConfig> config = _config;
    [](QPointer<ConsoleServiceView> service, QPointer<AppConfig> config) -> QCoro::Task<> {
        // Awaited before the mode is saved, so the closing has ended by the time anything reacts
        // to the new mode. Keep this order.
        co_await service->closeAllAreas();
        // Named, not temporaries of the awaited call: the compiler destroys those twice.
        std::function<QCoro::Task<>()> action = [config]() -> QCoro::Task<> {
            // Tested here and not at the tap, as the settings object may have been destroyed
            // during the wait for the areas to close.
            if (config)
                co_await config->saveMode(QStringLiteral("remote"));
        };
        const QString key = QStringLiteral("mode"), value = QStringLiteral("remote");
        co_await cfgApply(key, value, std::move(action));
    }(_service, config);
}

// Puts the bare number on the clipboard, without the "ID " that the header shows in front of it.
void MenuPanel::_copyDeviceId(qint64 id)
{
    QApplication::clipboard()->setText(QString::number(id));
    showMessage(S::deviceIdCopied(), 1000);
}

QWidget *MenuPanel::_buildHome()
{
    auto *scroll = new QScrollArea(_content);
    scroll->setObjectName(QStringLiteral("home"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: black; }"));
    // Without a device id there is no address to encode, so the page stays an empty black area: no
    // control code, no QR code and no remote line.
    if (_service->deviceId() < 1)
        return scroll;
    // The scroll area resizes its widget to the viewport, and that resize is what makes the host
    // call _fillHome. Nothing of the page's content exists when this method returns.
    auto *host = new SizedHost([this](QWidget *host, QSize size) { _fillHome(host, size); }, scroll);
    scroll->setWidget(host);
    return scroll;
}

// Runs again for each new host size, on a host that SizedHost has just emptied. It reads the
// address and control code afresh, so a refill also picks up their current values.
void MenuPanel::_fillHome(QWidget *host, QSize size)
{
    // Side by side needs both 600 px of width and a landscape shape: 800 x 500 qualifies, 700 x
    // 900 and 500 x 300 are stacked.
    const bool sideBySide = size.width() >= 600 && size.width() > size.height();
    int side = sideBySide ? size.height() / 2 : int(size.width() * 0.6);
    // Keeps the QR code between 160 and 400 px. Side by side, 800 x 500 gives 250 and 1200 x 900
    // gives 450, cut to 400; stacked, a width of 360 gives 216 and 250 gives 150, raised to 160.
    side = qBound(160, side, 400);
    const QString address = remoteAddress(_service->deviceId(), _service->lip());

    auto *codeColumn = new QWidget(host);
    auto *codeLayout = new QVBoxLayout(codeColumn);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    codeLayout->setSpacing(15);
    // The builders create their widgets under _content; addWidget moves them under the column.
    // That puts them in the host's tree, so SizedHost removes them at the next size. A widget left
    // out of a layout here would stay behind in _content.
    codeLayout->addWidget(_buildCodeRow(), 0, Qt::AlignHCenter);
    codeLayout->addWidget(_buildActiveRemote(), 0, Qt::AlignHCenter);

    auto *qrColumn = new QWidget(host);
    auto *qrLayout = new QVBoxLayout(qrColumn);
    qrLayout->setContentsMargins(0, 0, 0, 0);
    qrLayout->setSpacing(11);
    qrLayout->addWidget(_buildQr(address, _config->controlCode, side), 0, Qt::AlignHCenter);
    auto *hint = new QLabel(S::qrHint(), qrColumn);
    hint->setObjectName(QStringLiteral("qrHint"));
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignHCenter);
    hint->setFixedWidth(side + 20);
    hint->setStyleSheet(QStringLiteral("font-size: 11px; color: rgba(255,255,255,0.6);"));
    qrLayout->addWidget(hint, 0, Qt::AlignHCenter);

    QBoxLayout *layout = sideBySide ? static_cast<QBoxLayout *>(new QHBoxLayout(host)) : new QVBoxLayout(host);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(sideBySide ? 76 : 22);
    // Equal stretches before and after the two columns keep them centred as a group in the space
    // left over.
    layout->addStretch(1);
    layout->addWidget(codeColumn, 0, Qt::AlignCenter);
    layout->addWidget(qrColumn, 0, Qt::AlignCenter);
    layout->addStretch(1);
    // The fill can run while the host is already visible, and a child created then starts hidden.
    // The search is recursive, so nested labels and buttons are shown too.
    for (QWidget *child : host->findChildren<QWidget *>())
        child->show();
}

// Has two forms, chosen by controlCodeEnabled at build time: the code with its refresh and block
// buttons, or a single button that enables it. A tap changes the setting and leaves this box as it
// is; the other form appears when the page is built again.
QWidget *MenuPanel::_buildCodeRow()
{
    auto *box = new QWidget(_content);
    box->setObjectName(QStringLiteral("codeRow"));
    box->setFixedWidth(160);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    QPointer<AppConfig> config = _config;
    QPointer<ConsoleServiceView> service = _service;
    if (_config->controlCodeEnabled()) {
        auto *label = new QHBoxLayout;
        auto *text = new QLabel(S::controlCodeLabel(), box);
        text->setStyleSheet(QStringLiteral("font-size: 12px; color: rgba(255,255,255,0.6);"));
        label->addWidget(text, 1);
        // Captures guarded pointers and not this, so the work can outlive the button and the page,
        // which a rebuild may delete while the new code is being made.
        QToolButton *refresh = iconButton(LineIcon::Reload, QColor(255, 255, 255, 179), box, [config, service] {
            cfgApply(QStringLiteral("ctrlcode"), QStringLiteral("regen"), [config, service]() -> QCoro::Task<> {
                if (!config)
                    co_return;
                // The report comes after the new code is in place. service is tested after the
                // wait because it may have been destroyed in the meantime; with no config there is
                // neither a new code nor a report.
                co_await config->regenerateControlCode();
                if (service)
                    service->reportControlCode();
            });
        });
        refresh->setObjectName(QStringLiteral("codeRefresh"));
        QToolButton *block = iconButton(LineIcon::Block, QColor(255, 255, 255, 179), box, [this, service] {
            cfgApply(QStringLiteral("ctrlcode"), false, [service]() -> QCoro::Task<> {
                if (service)
                    co_await service->setControlCodeEnabled(false);
            });
            showMessage(S::zh() ? QStringLiteral("已禁用控制码控制") : QStringLiteral("Control code disabled"), 2000);
        });
        block->setObjectName(QStringLiteral("codeBlock"));
        label->addWidget(refresh);
        label->addWidget(block);
        column->addLayout(label);
        auto *digits = new QWidget(box);
        digits->setObjectName(QStringLiteral("codeDigits"));
        digits->setCursor(Qt::PointingHandCursor);
        auto *row = new QHBoxLayout(digits);
        row->setContentsMargins(0, 0, 0, 0);
        const QString code = _config->controlCode;
        // One cell per character, all with the same stretch, so they share the width evenly. A tap
        // on any cell copies the whole code, taken from the local copy and so the same as the
        // digits shown. An empty code gives an empty row.
        for (const QChar digit : code) {
            auto *cell = new TapLabel(
                QString(digit),
                [this, code] {
                    QApplication::clipboard()->setText(code);
                    showMessage(S::zh() ? QStringLiteral("控制码已复制") : QStringLiteral("Control code copied"), 1000);
                },
                digits);
            cell->setAlignment(Qt::AlignCenter);
            cell->setStyleSheet(QStringLiteral("font-size: 28px; font-weight: bold; color: rgb(66,165,245);"));
            row->addWidget(cell, 1);
        }
        column->addWidget(digits);
    } else {
        auto *enable = new QToolButton(box);
        enable->setObjectName(QStringLiteral("codeEnable"));
        enable->setText(S::zh() ? QStringLiteral("打开控制码控制") : QStringLiteral("Enable control code"));
        enable->setIcon(lineIcon(LineIcon::LockOpen, 16, QColor(255, 255, 255, 200)));
        enable->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        enable->setStyleSheet(
            QStringLiteral("QToolButton { border: 1px solid rgba(255,255,255,0.24); border-radius: 4px;"
                           " padding: 0 12px; min-height: 30px; font-size: 13px; }"));
        connect(enable, &QToolButton::clicked, this, [this, service] {
            cfgApply(QStringLiteral("ctrlcode"), true, [service]() -> QCoro::Task<> {
                if (service)
                    co_await service->setControlCodeEnabled(true);
            });
            showMessage(S::zh() ? QStringLiteral("已开启控制码控制") : QStringLiteral("Control code enabled"), 1000);
        });
        column->addWidget(enable);
    }
    return box;
}

// The box is there with or without an active remote, and a tap opens the remotes page in both
// cases. Of the pair from the service, the line uses the first part alone.
QWidget *MenuPanel::_buildActiveRemote()
{
    auto *box = new Tappable([this] { _open(QStringLiteral("remotes")); }, _content);
    box->setObjectName(QStringLiteral("activeRemote"));
    box->setFixedWidth(160);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    const auto remote = _service->activeRemote();
    auto *line = new QLabel(remote ? S::remoteControllingId(remote->first) : S::remoteInfoNone(), box);
    line->setObjectName(QStringLiteral("activeRemoteLine"));
    line->setWordWrap(true);
    line->setStyleSheet(QStringLiteral("font-size: 12px; color: rgba(255,255,255,0.7);"));
    column->addWidget(line);
    const QStringList ips = _service->lanIps();
    // With no addresses the container is left out altogether, so the column's 8 px spacing adds no
    // gap below the line.
    if (!ips.isEmpty()) {
        // Side by side, wrapping within the box.
        auto *addresses = new QWidget(box);
        addresses->setObjectName(QStringLiteral("lanIps"));
        auto *flow = new FlowLayout(addresses, 8);
        for (const QString &ip : ips) {
            auto *address = new QLabel(ip, addresses);
            address->setStyleSheet(QStringLiteral("font-size: 11px; color: rgba(255,255,255,0.5);"));
            flow->addWidget(address);
        }
        column->addWidget(addresses);
    }
    return box;
}

// The view is given the address alone; the control code goes no further than openQrPage. The click
// handler keeps copies of both, so the full-screen page opens with the values this view was built
// from.
QWidget *MenuPanel::_buildQr(const QString &address, const QString &controlCode, int size)
{
    auto *qr = new QrCodeView(address, size, 10, 8, _content);
    qr->setObjectName(QStringLiteral("qr"));
    connect(qr, &QrCodeView::clicked, this, [this, address, controlCode] { openQrPage(address, controlCode); });
    return qr;
}
