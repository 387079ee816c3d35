/*
 * Builds the menu as one column: content that is replaced as a whole, a lasting log strip below
 * it, and a message label floating above both. Navigation is a stack of page ids with their
 * arguments in a parallel list; an empty stack means the home page. _open and _back change the
 * stack and rebuild at once, while notifications from the settings and the service pass through
 * _schedule, which merges them into one later rebuild. The home page is compared with a snapshot
 * of its values to skip needless rebuilds. The log strip is updated separately and adds just the
 * new lines when it can.
 */
#include "display/menu_panel.h"
#include "display/agent_page.h"

#include "core/reports/device_profile.h"
#include "core/settings/app_config.h"
#include "base/run_log.h"
#include "display/console_service_view.h"
#include "display/console_title_bar.h"
#include "display/line_icon.h"
#include "display/page_parts.h"
#include "display/pvt_detail_dialog.h"
#include "display/qr_fullscreen_page.h"
#include "display/settings_pages.h"
#include "display/speech_page.h"
#include "l10n/s.h"

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

// The parameters are taken by value because the coroutine may be suspended after the caller's
// variables are gone; its frame also keeps the action and its captures alive. The time logged
// includes any waiting inside the action. If the action throws, the "applied" line is not written.
QCoro::Task<> cfgApply(QString key, QString value, std::function<QCoro::Task<>()> action)
{
    RunLog::writeDev(QStringLiteral("[CFG] tap ") + key + QLatin1Char('=') + value);
    QElapsedTimer stopwatch;
    stopwatch.start();
    co_await action();
    RunLog::writeDev(QStringLiteral("[CFG] ") + key + QStringLiteral(" applied +")
                     + QString::number(stopwatch.elapsed()) + QStringLiteral("ms"));
}

// Not a coroutine itself: it hands back the other overload's task. A bare string literal as value
// would land here, since pointer to bool beats the conversion to QString, so text values must be
// passed as QString.
QCoro::Task<> cfgApply(QString key, bool value, std::function<QCoro::Task<>()> action)
{
    return cfgApply(std::move(key), value ? QStringLiteral("true") : QStringLiteral("false"), std::move(action));
}

namespace {

class SmallSwitch : public QAbstractButton {
public:
    explicit SmallSwitch(QWidget *parent) : QAbstractButton(parent)
    {
        setCheckable(true);
        // 52 x 32 is the switch's normal size.
        setFixedSize(39, 24);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(isChecked() ? QColor(33, 150, 243) : QColor(255, 255, 255, 46));
        p.drawRoundedRect(rect(), height() / 2.0, height() / 2.0);
        p.setBrush(Qt::white);
        // The knob keeps a margin of 3: at 39 x 24 it is 18 wide and sits at x = 3 when off and 39
        // - 18 - 3 = 18 when on.
        const int d = height() - 6;
        p.drawEllipse(isChecked() ? width() - d - 3 : 3, 3, d, d);
    }
};

} // namespace

QWidget *smallSwitch(std::function<void(bool)> onChanged, bool value, QWidget *parent)
{
    auto *button = new SmallSwitch(parent);
    // Set before the signal is connected, so the starting value does not call onChanged. A later
    // setChecked from code that changes the state does call it, just like a click.
    button->setChecked(value);
    QObject::connect(button, &QAbstractButton::toggled, button,
                     [onChanged = std::move(onChanged)](bool on) { onChanged(on); });
    return button;
}

MenuPanel::MenuPanel(AppConfig *config, ConsoleServiceView *service, QWidget *parent)
    : QWidget(parent), _config(config), _service(service)
{
    setObjectName(QStringLiteral("menuPanel"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#menuPanel { background: black; }"));
    _frame = new QVBoxLayout(this);
    _frame->setContentsMargins(0, 0, 0, 0);
    _frame->setSpacing(0);
    // The strip and the message label must exist before _rebuild runs, because it refreshes the
    // one and raises the other.
    _frame->addWidget(_buildLogStrip());
    _snack = new QLabel(this);
    _snack->setObjectName(QStringLiteral("snack"));
    _snack->hide();
    connect(_config, &AppConfig::changed, this, &MenuPanel::_onConfigChanged);
    connect(_service, &ConsoleServiceView::changed, this, &MenuPanel::_onServiceChanged);
    _rebuild();
}

// The comparison with _homeValues decides whether the home page is built again, so a value newly
// shown there must be added here too, or the page keeps showing the old one.
MenuPanel::HomeValues MenuPanel::_readHomeValues() const
{
    return {_service->deviceId(),        _service->status(),    _service->lip(),        _service->lanIps(),
            _service->activeRemote(),    _service->benchId(),   _service->accessMode(), _service->anyAreaOpen(),
            DeviceProfile::get().text(), _config->agentEnabled, _config->mode,          _config->controlCode};
}

void MenuPanel::_onServiceChanged()
{
    // The service notifies on every log line; most notifications change nothing else. A settings
    // page follows the service itself.
    if (_pages.isEmpty() && _readHomeValues() != _homeValues)
        _schedule();
    // A burst of log lines within one turn of the event loop leads to a single strip update;
    // _updateLogStrip clears the flag.
    if (_logUpdatePending)
        return;
    _logUpdatePending = true;
    QTimer::singleShot(0, this, [this] { _updateLogStrip(); });
}

// Waits for the event loop, so several changes made in a row cost one rebuild and the rebuild does
// not run inside the code that sent the notification.
void MenuPanel::_schedule()
{
    if (_rebuildPending)
        return;
    _rebuildPending = true;
    QTimer::singleShot(0, this, [this] { _rebuild(); });
}

void MenuPanel::_rebuild()
{
    // Cleared first, so that a change arriving while the content is being built can schedule
    // another rebuild.
    _rebuildPending = false;
    _homeValues = _readHomeValues();
    _builtZh = S::zh();
    if (_content) {
        _frame->removeWidget(_content);
        _content->hide();
        // _rebuild can run from a click on a widget inside the old content, such as the back
        // button. Deleting at once would destroy the sender while its signal is still being
        // handled.
        _content->deleteLater();
    }
    _content = new QWidget(this);
    auto *column = new QVBoxLayout(_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new ConsoleTitleBar(_config, {}, _content));
    // The page comes first: it may name the header and give it buttons.
    _subPage = _pages.isEmpty() ? nullptr : _buildSubPage(_page());
    column->addWidget(_pages.isEmpty() ? _buildHeader() : _buildPageHeader());
    column->addWidget(_subPage ? _subPage.data() : _buildHome(), 1);
    _builtLocale = _config->locale;
    _builtMode = _config->mode;
    // Position 0 keeps the content above the log strip, which stays in the layout across rebuilds;
    // the stretch gives the content the spare height.
    _frame->insertWidget(0, _content, 1);
    _updateLogStrip();
    // The new content is the youngest child and would otherwise cover a message that is still
    // showing.
    _snack->raise();
}

void MenuPanel::_onConfigChanged()
{
    // A settings page follows the settings itself and keeps what is under way on it (an edit, the
    // editor's copy); only a change of language builds it again. The home page is built again when
    // a setting that it shows changed, not for every saved area content.
    if (S::zh() == _builtZh && (!_pages.isEmpty() || _readHomeValues() == _homeValues))
        return;
    _schedule();
}

void MenuPanel::_open(const QString &id, const QString &argument)
{
    if (!hasPage(id)) {
        showMessage(S::zh() ? QStringLiteral("此页面将在后续版本提供")
                            : QStringLiteral("This page is not available yet"),
                    2000);
        return;
    }
    // Both lists grow and shrink together, so the last argument belongs to the last page id.
    _pages.append(id);
    _pageArguments.append(argument);
    // Each opening of the Agent Center makes a fresh pairing code.
    if (id == QLatin1String("agent"))
        _config->newAgentPairCode();
    _rebuild();
}

// Does nothing on the home page. The page underneath is built anew from its id and its own
// argument, so what was held only in its widgets is not restored.
void MenuPanel::_back()
{
    if (_pages.isEmpty())
        return;
    _pages.removeLast();
    _pageArguments.removeLast();
    _rebuild();
}

bool MenuPanel::hasPage(const QString &id)
{
    return bool(SettingsPages::find(id));
}

// The fallback title for a page that does not name itself; an id not listed here gives an empty
// title.
QString MenuPanel::_pageTitle(const QString &id)
{
    if (id == QLatin1String("settings"))
        return S::settings();
    if (id == QLatin1String("layout"))
        return S::tileLayout();
    if (id == QLatin1String("startup"))
        return S::tileStartup();
    if (id == QLatin1String("cache"))
        return S::tileCache();
    if (id == QLatin1String("remotes"))
        return S::remotesTitle();
    if (id == QLatin1String("pvt"))
        return S::tilePvt();
    if (id == QLatin1String("agent"))
        return S::zh() ? QStringLiteral("Agent 中心") : QStringLiteral("Agent Center");
    if (id == QLatin1String("speech"))
        return S::tileSpeech();
    if (id == QLatin1String("about"))
        return S::tileAbout();
    if (id == QLatin1String("agentPlugins"))
        return S::zh() ? QStringLiteral("自定义插件") : QStringLiteral("Custom plugins");
    return QString();
}

QWidget *MenuPanel::_buildPageHeader()
{
    auto *header = new QWidget(_content);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(8, 6, 16, 6);
    auto *back = new QToolButton(header);
    back->setObjectName(QStringLiteral("back"));
    back->setIcon(lineIcon(LineIcon::ArrowLeft, 20, QColor(255, 255, 255, 222)));
    back->setIconSize(QSize(20, 20));
    back->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 6px; }"));
    connect(back, &QToolButton::clicked, this, [this] { _back(); });
    // A page opts in to its own title and buttons by also deriving from PageHeaderSource. The cast
    // gives null for other pages, which then get the title from _pageTitle. This needs _subPage to
    // be set before the header is built.
    auto *source = dynamic_cast<PageHeaderSource *>(_subPage.data());
    const QString own = source ? source->headerTitle() : QString();
    auto *title = new QLabel(own.isEmpty() ? _pageTitle(_page()) : own, header);
    title->setObjectName(QStringLiteral("pageTitle"));
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    row->addWidget(back);
    row->addWidget(title, 1);
    if (source)
        for (QWidget *action : source->headerActions(header))
            row->addWidget(action);
    return header;
}

// Reads the argument of the top page, so id must be the last entry of _pages. The plain widget is
// a fallback, as _open already refuses ids without a factory.
QWidget *MenuPanel::_buildSubPage(const QString &id)
{
    if (const SettingsPages::Factory factory = SettingsPages::find(id))
        return factory(SettingsPageContext{_config, _service, this, _pageArguments.value(_pages.size() - 1)}, _content);
    return new QWidget(_content);
}

// The first match wins, so an "[MQTT]" line that contains "fail" is shown red, not dimmed. The
// match is case-sensitive and also finds "failed".
QColor MenuPanel::_logColor(const QString &line)
{
    if (line.contains(QLatin1String("[ERR]")) || line.contains(QLatin1String("fail")))
        return QColor(0xE5, 0x73, 0x73);
    if (line.contains(QLatin1String("[MQTT]")) || line.contains(QLatin1String("[NTP]")))
        return QColor(255, 255, 255, 97);
    return QColor(255, 255, 255, 179);
}

// The list exists only while expanded, so other methods test _logList before using it. Expanding
// twice keeps the present list and its scroll position.
void MenuPanel::setLogExpanded(bool expanded)
{
    _logExpanded = expanded;
    _logChevron->setPixmap(
        lineIcon(_logExpanded ? LineIcon::ChevronDown : LineIcon::ChevronUp, 16, QColor(255, 255, 255, 179))
            .pixmap(16, 16));
    if (!_logExpanded) {
        delete _logList;
        _logList = nullptr;
        return;
    }
    if (_logList)
        return;
    _logList = new QTextEdit(this);
    _logList->setObjectName(QStringLiteral("logList"));
    _logList->setReadOnly(true);
    _logList->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _logList->setFixedHeight(160);
    _logList->setStyleSheet(
        QStringLiteral("QTextEdit { background: black; border: none; font-family: monospace; font-size: 11px; }"));
    _logColumn->addWidget(_logList);
    // Follows new lines while the view is at its end (also through the first layout).
    QScrollBar *bar = _logList->verticalScrollBar();
    _logFollow = true;
    // The list is the context object of both connections, so they end when it is deleted.
    // Scrolling up turns following off, and returning to the end turns it on again.
    connect(bar, &QScrollBar::rangeChanged, _logList, [this, bar](int, int maximum) {
        if (_logFollow)
            bar->setValue(maximum);
    });
    connect(bar, &QScrollBar::valueChanged, _logList, [this, bar](int value) { _logFollow = value >= bar->maximum(); });
    // Remembered here so that the next strip update adds only lines that came after this fill.
    _lastLogs = _service->logs();
    _fillLogList(_lastLogs);
}

// Called once, from the constructor. The column is kept in _logColumn so that setLogExpanded can
// put the list below the clickable row.
QWidget *MenuPanel::_buildLogStrip()
{
    auto *strip = new QWidget(this);
    strip->setObjectName(QStringLiteral("logStrip"));
    _logColumn = new QVBoxLayout(strip);
    _logColumn->setContentsMargins(0, 0, 0, 0);
    _logColumn->setSpacing(0);
    auto *divider = new QWidget(strip);
    divider->setFixedHeight(1);
    divider->setAttribute(Qt::WA_StyledBackground);
    divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,0.12);"));
    _logColumn->addWidget(divider);

    auto *row = new Tappable([this] { setLogExpanded(!_logExpanded); }, strip);
    row->setObjectName(QStringLiteral("logRow"));
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(12, 4, 8, 4);
    _logNewest = new QLabel(row);
    _logNewest->setObjectName(QStringLiteral("logNewest"));
    _logChevron = new QLabel(row);
    _logChevron->setPixmap(lineIcon(LineIcon::ChevronUp, 16, QColor(255, 255, 255, 179)).pixmap(16, 16));
    rowLayout->addWidget(_logNewest, 1);
    rowLayout->addWidget(_logChevron);
    _logColumn->addWidget(row);
    return strip;
}

namespace {

constexpr qsizetype kLogListLines = 50;

// How many lines at the end of `current` are new since `previous`: the rest of `current` must be
// the end of `previous` (older lines drop off the front of the service log). -1 when they share
// nothing, so the list is filled again.
qsizetype newLineCount(const QStringList &previous, const QStringList &current)
{
    // Tries the smallest number of new lines first. With previous a, b, c and current b, c, d,
    // zero fails because the three lines differ; one leaves b, c, which is the end of previous, so
    // the result is 1.
    for (qsizetype fresh = 0; fresh < current.size(); ++fresh) {
        const qsizetype kept = current.size() - fresh;
        if (kept > previous.size())
            continue;
        if (std::equal(current.begin(), current.begin() + kept, previous.end() - kept))
            return fresh;
    }
    // With no previous lines, all current ones are new, and two empty lists give 0. A log that was
    // emptied gives -1, which clears the list.
    return previous.isEmpty() ? current.size() : -1;
}

} // namespace

// Also called directly by _rebuild. A timer still waiting then finds the same lines and adds
// nothing.
void MenuPanel::_updateLogStrip()
{
    _logUpdatePending = false;
    const QStringList logs = _service->logs();
    const QString newest = logs.isEmpty() ? S::noLogs() : logs.last();
    _logNewest->setStyleSheet(
        QStringLiteral("font-family: monospace; font-size: 11px; color: %1;").arg(colorCss(_logColor(newest))));
    _logNewest->setText(_logNewest->fontMetrics().elidedText(newest, Qt::ElideRight, 560));
    if (_logList) {
        const qsizetype fresh = newLineCount(_lastLogs, logs);
        if (fresh < 0)
            _fillLogList(logs);
        else if (fresh > 0)
            _appendLogLines(logs.mid(logs.size() - fresh));
    }
    _lastLogs = logs;
}

void MenuPanel::_fillLogList(const QStringList &lines)
{
    _logList->clear();
    // Set after clearing, which can move the scroll bar, so a refilled list starts at its newest
    // line whatever the position was before.
    _logFollow = true;
    _appendLogLines(lines);
}

void MenuPanel::_appendLogLines(const QStringList &lines)
{
    QTextDocument *document = _logList->document();
    QScrollBar *bar = _logList->verticalScrollBar();
    // Read before the edits, because inserting and removing text moves the scroll bar and its
    // handlers may change _logFollow.
    const bool atEnd = _logFollow;
    // The line at the top of the view stays there while lines come and go around it.
    QTextCursor anchor = _logList->cursorForPosition(QPoint(0, 0));
    anchor.movePosition(QTextCursor::StartOfBlock);
    // The document keeps the anchor on its line through the edits. If the view is at 100 and that
    // line starts at 90, the offset is 10; when dropped lines move its start to 50, the view goes
    // to 60 and the text stands still.
    const qreal offset = bar->value() - document->documentLayout()->blockBoundingRect(anchor.block()).top();

    QTextBlockFormat block;
    block.setLineHeight(150, QTextBlockFormat::ProportionalHeight);
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    // An empty document already has one block. The first line fills it, as a new block would leave
    // a blank line at the top.
    bool first = document->isEmpty();
    // Skips lines that would be dropped again straight away: of 70 lines, the loop starts at index
    // 20.
    for (qsizetype i = qMax<qsizetype>(0, lines.size() - kLogListLines); i < lines.size(); ++i) {
        QTextCharFormat text;
        text.setForeground(_logColor(lines[i]));
        if (std::exchange(first, false)) {
            cursor.setBlockFormat(block);
            cursor.setBlockCharFormat(text);
        } else {
            cursor.insertBlock(block, text);
        }
        cursor.insertText(lines[i], text);
    }
    while (document->blockCount() > kLogListLines) {
        QTextCursor first(document->firstBlock());
        // Selecting up to the start of the next block includes the block break, so the whole line
        // goes and the count falls by one on each pass.
        first.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        first.removeSelectedText();
    }
    if (atEnd)
        bar->setValue(bar->maximum());
    else
        bar->setValue(int(document->documentLayout()->blockBoundingRect(anchor.block()).top() + offset));
}

void MenuPanel::showMessage(const QString &text, int ms)
{
    _snack->setText(text);
    // The size must fit the new text before the label is centred, since the position is worked out
    // from its width and height.
    _snack->adjustSize();
    _snack->move((width() - _snack->width()) / 2, height() - _snack->height() - 40);
    _snack->raise();
    _snack->show();
    QPointer<QLabel> snack = _snack;
    const QString shown = text;
    QTimer::singleShot(ms, this, [snack, shown] {
        // A timer from an earlier message finds different text and leaves the newer message alone.
        // The guarded pointer covers a label that is already gone.
        if (snack && snack->text() == shown)
            snack->hide();
    });
}

// A hidden label keeps its last text, so visibility decides. The result is also empty while the
// panel itself is not visible.
QString MenuPanel::message() const
{
    return _snack->isVisible() ? _snack->text() : QString();
}

void MenuPanel::openQrPage(const QString &address, const QString &controlCode)
{
    // Given the top-level window instead of the panel's content, so it is not part of what
    // _rebuild replaces.
    new QrFullscreenPage(address, controlCode, window());
}

void MenuPanel::_showPvtDetail()
{
    const ConsoleServiceView::PvtRecords records = _service->readPvtConfig();
    // The callback may run after the panel is gone, so it holds a guarded pointer and then does
    // nothing. The records are read once, before the dialog is made.
    QPointer<MenuPanel> self = this;
    auto *dialog = new PvtDetailDialog(
        records.mode, records.broker, _service->lip(), _config->controlCode,
        [self] {
            if (self)
                self->_open(QStringLiteral("pvt"));
        },
        this);
    dialog->open();
}
