/*
 * Builds the startup page and keeps its three switches in step with what is stored. Reopen and
 * restore live in AppConfig: a tap goes through _settingChange and cfgApply to a save method, and
 * AppConfig::changed brings the result back through _updateBlock. Autostart belongs to the system
 * instead, so _onAutostart sets it directly and _autostart remembers the last state known. A
 * change of the service refreshes both kinds, the autostart check being put off to the next turn
 * of the event loop.
 */
#include "display/startup_page.h"

#include "base/run_log.h"
#include "core/settings/app_config.h"
#include "display/console_service_view.h"
#include "display/menu_panel.h"
#include "display/page_parts.h"
#include "l10n/s.h"
#include "platform/autostart.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// setChecked emits toggled() when the state changes. With signals blocked, showing a stored value
// cannot start another save.
void setShown(QAbstractButton *button, bool value)
{
    const bool blocked = button->blockSignals(true);
    button->setChecked(value);
    // Puts back the earlier state instead of false, so a button that was already blocked stays
    // blocked.
    button->blockSignals(blocked);
}

} // namespace

// The switch and its line change one setting through cfgApply; a failed save shows, and the
// switch goes back to what is stored.
std::function<void(bool)> StartupPage::_settingChange(const QString &key, QCoro::Task<> (AppConfig::*save)(bool))
{
    // Weak pointers, because the save can end after the page or the settings object is gone.
    QPointer<StartupPage> self(this);
    QPointer<AppConfig> config = _config;
    return [self, config, key, save](bool value) {
        // The coroutine captures nothing and takes everything as parameters: those are copied into
        // its frame, while captures would die with this temporary lambda at the first suspension.
        [](QPointer<StartupPage> self, QPointer<AppConfig> config, QString key, QCoro::Task<> (AppConfig::*save)(bool),
           bool value) -> QCoro::Task<> {
            try {
                // Named, not a temporary of the awaited call: the compiler destroys those twice.
                std::function<QCoro::Task<>()> action = [config, save, value]() -> QCoro::Task<> {
                    if (config)
                        co_await (config.data()->*save)(value);
                };
                co_await cfgApply(key, value, std::move(action));
            } catch (const std::exception &error) {
                // Without the page there is no switch to put back and no panel to reach, so the
                // error ends here.
                if (!self)
                    co_return;
                self->_updateBlock();
                self->_panel->showMessage(QString::fromUtf8(error.what()), 2000);
            }
        }(self, config, key, save, value);
    };
}

StartupPage::StartupPage(AppConfig *config, ConsoleServiceView *service, MenuPanel *panel, QWidget *parent)
    : QWidget(parent), _config(config), _service(service), _panel(panel)
{
    setObjectName(QStringLiteral("startupPage"));
    QVBoxLayout *column = nullptr;
    QWidget *body = fillWithScrollingPage(this, &column);

    column->addWidget(heading(S::groupAutostart(), body));
    // Starts as off; the real state is shown further down, once the system has been asked. The
    // cast is unchecked and relies on smallSwitch returning a button.
    _autostartSwitch =
        static_cast<QAbstractButton *>(smallSwitch([this](bool value) { _onAutostart(value); }, false, body));
    _autostartSwitch->setObjectName(QStringLiteral("autostartSwitch"));
    column->addWidget(switchLine(S::tileAutostart(), S::tileAutostartSub(), _autostartSwitch, {}, body));
    column->addWidget(divider(body));
    column->addWidget(heading(S::tileStartup(), body));

    const auto reopen = _settingChange(QStringLiteral("reopen"), &AppConfig::saveReopenOnLaunch);
    const auto restore = _settingChange(QStringLiteral("restore"), &AppConfig::saveRestoreOnLaunch);
    _reopenSwitch = static_cast<QAbstractButton *>(smallSwitch(reopen, _config->reopenOnLaunch, body));
    _reopenSwitch->setObjectName(QStringLiteral("reopenSwitch"));
    // A tap on the line inverts the stored value, not the switch's look: with reopenOnLaunch true
    // it asks for false.
    _reopenLine = switchLine(
        S::reopenTitle(), S::reopenHint(), _reopenSwitch, [this, reopen] { reopen(!_config->reopenOnLaunch); }, body);
    _reopenLine->setObjectName(QStringLiteral("reopenLine"));
    _restoreSwitch = static_cast<QAbstractButton *>(smallSwitch(restore, _config->restoreOnLaunch, body));
    _restoreSwitch->setObjectName(QStringLiteral("restoreSwitch"));
    _restoreLine = switchLine(
        S::restoreTitle(), S::restoreHint(), _restoreSwitch, [this, restore] { restore(!_config->restoreOnLaunch); },
        body);
    _restoreLine->setObjectName(QStringLiteral("restoreLine"));
    _needBench = dimText(S::restoreNeedBench(), body);
    _needBench->setObjectName(QStringLiteral("restoreNeedBench"));
    column->addWidget(_reopenLine);
    column->addWidget(_restoreLine);
    column->addWidget(_needBench);
    column->addWidget(divider(body));
    column->addStretch(1);

    // Must come after the lines, switches and hint are made, since it uses them without null
    // checks.
    _updateBlock();
    _autostart = Autostart::isEnabled();
    setShown(_autostartSwitch, _autostart);
    connect(_config, &AppConfig::changed, this, [this] { _updateBlock(); });
    connect(_service, &ConsoleServiceView::changed, this, [this] {
        _updateBlock();
        // The service notifies on every log line: one check per turn of the event loop.
        if (std::exchange(_refreshPending, true))
            return;
        // Three changes in one turn give one check: the first sets _refreshPending and starts this
        // timer, the other two return above. The page is the timer's context, so a deleted page
        // gets no call.
        QTimer::singleShot(0, this, [this] { _refresh(); });
    });
}

// Asks the system again, which also picks up an autostart change made outside this page. The flag
// is cleared before the early return; otherwise no later change could schedule a check.
void StartupPage::_refresh()
{
    _refreshPending = false;
    const bool enabled = Autostart::isEnabled();
    if (enabled == _autostart)
        return;
    _autostart = enabled;
    setShown(_autostartSwitch, enabled);
}

// A benchId of 0 means there is no console ID: both lines are disabled and the hint appears, but
// the switches still show the stored values.
void StartupPage::_updateBlock()
{
    const bool bench = _service->benchId() != 0;
    setShown(_reopenSwitch, _config->reopenOnLaunch);
    setShown(_restoreSwitch, _config->restoreOnLaunch);
    _reopenLine->setEnabled(bench);
    _restoreLine->setEnabled(bench);
    _needBench->setVisible(!bench);
}

void StartupPage::_onAutostart(bool value)
{
    RunLog::writeDev(QStringLiteral("[CFG] tap autostart=")
                     + (value ? QStringLiteral("true") : QStringLiteral("false")));
    QElapsedTimer stopwatch;
    stopwatch.start();
    const bool ok = Autostart::set(value);
    RunLog::writeDev(QStringLiteral("[CFG] autostart native +%1ms ok=%2")
                         .arg(stopwatch.elapsed())
                         .arg(ok ? QStringLiteral("true") : QStringLiteral("false")));
    if (!ok) {
        // The switch keeps what the system has.
        setShown(_autostartSwitch, _autostart);
        return;
    }
    // Remembered only after the system accepted the change, so a failed attempt still has the old
    // value to return to.
    _autostart = value;
    setShown(_autostartSwitch, value);
    _service->reportLocalConfig(value);
    RunLog::writeDev(QStringLiteral("[CFG] autostart cloud trigger +%1ms total").arg(stopwatch.elapsed()));
}
