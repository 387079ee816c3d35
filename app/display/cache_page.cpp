/*
 * Lets the user switch the media cache on or off, read its statistics and clear it in whole or by
 * age. _toggle passes the new value and the matching service call to cfgApply, while the clear
 * buttons call MediaCache directly through _clear. The numbers are a snapshot that _refresh takes
 * when the page is built, after a successful toggle and after a clearing. AppConfig holds the
 * valid state of the switch, which is set from it with signals blocked, so that this cannot come
 * back as a call of _toggle.
 */
#include "display/cache_page.h"

#include "core/content/media_cache.h"
#include "core/settings/app_config.h"
#include "display/console_service_view.h"
#include "display/menu_panel.h"
#include "display/page_parts.h"
#include "l10n/s.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

CachePage::CachePage(AppConfig *config, ConsoleServiceView *service, MenuPanel *panel, QWidget *parent)
    : QWidget(parent), _config(config), _service(service), _panel(panel)
{
    setObjectName(QStringLiteral("cachePage"));
    QVBoxLayout *column = nullptr;
    QWidget *body = fillWithScrollingPage(this, &column);

    // The cast is unchecked, so smallSwitch has to return a QAbstractButton; setChecked is called
    // on it later.
    _switch = static_cast<QAbstractButton *>(
        smallSwitch([this](bool value) { _toggle(value); }, _config->cacheEnabled, body));
    _switch->setObjectName(QStringLiteral("cacheSwitch"));
    // A tap on the line asks for the opposite of the stored setting, not of what the switch shows
    // at that moment.
    column->addWidget(switchLine(
        S::cacheToggle(), S::cacheToggleHint(), _switch, [this] { _toggle(!_config->cacheEnabled); }, body));
    column->addWidget(divider(body));
    // valueRow returns the whole row, and its value label is then found by the object name given
    // here. Both spellings must agree, or the member is null when _refresh writes to it.
    QWidget *count = valueRow(S::cacheFiles(), QStringLiteral("0"), body, QStringLiteral("cacheCount"));
    QWidget *bytes = valueRow(S::cacheSize(), _mb(0), body, QStringLiteral("cacheBytes"));
    QWidget *max = valueRow(S::cacheLimit(), _mb(0), body, QStringLiteral("cacheMax"));
    _count = count->findChild<QLabel *>(QStringLiteral("cacheCount"));
    _bytes = bytes->findChild<QLabel *>(QStringLiteral("cacheBytes"));
    _max = max->findChild<QLabel *>(QStringLiteral("cacheMax"));
    column->addWidget(count);
    column->addWidget(bytes);
    column->addWidget(max);

    auto *buttons = new QHBoxLayout;
    const struct {
        QString text;
        const char *name;
        std::function<int()> action;
    } clears[] = {
        {S::cacheClearAll(), "cacheClearAll", [] { return MediaCache::clearAll(); }},
        {S::cacheClear7(), "cacheClear7", [] { return MediaCache::clearOlderThan(7); }},
        {S::cacheClear30(), "cacheClear30", [] { return MediaCache::clearOlderThan(30); }},
    };
    for (const auto &clear : clears) {
        auto *button = new QPushButton(clear.text, body);
        button->setObjectName(QString::fromLatin1(clear.name));
        // The action is copied into the lambda because the clears array ends with the constructor.
        connect(button, &QPushButton::clicked, this, [this, action = clear.action] { _clear(action); });
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    column->addSpacing(8);
    column->addLayout(buttons);
    column->addStretch(1);

    // The switch follows the setting, whoever changed it.
    connect(_config, &AppConfig::changed, this, [this] {
        const bool blocked = _switch->blockSignals(true);
        _switch->setChecked(_config->cacheEnabled);
        _switch->blockSignals(blocked);
    });
    _refresh();
}

// Divides by 1024 × 1024 and keeps one decimal: 1572864 bytes give 1.5 MB, while 50000 bytes round
// to 0.0 MB.
QString CachePage::_mb(qint64 bytes)
{
    return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
}

void CachePage::_refresh()
{
    const QJsonObject info = MediaCache::info();
    _count->setText(QString::number(info.value(QStringLiteral("count")).toInteger()));
    // toInteger reads 64 bits; toInt would give 0 for a size of 2 GB or more. A missing member
    // also counts as 0.
    _bytes->setText(_mb(info.value(QStringLiteral("bytes")).toInteger()));
    _max->setText(_mb(info.value(QStringLiteral("max")).toInteger()));
}

QCoro::Task<> CachePage::_toggle(bool value)
{
    QPointer<CachePage> self(this);
    QPointer<ConsoleServiceView> service = _service;
    QString failure;
    try {
        // Named, not temporaries of the awaited call: the compiler destroys those twice.
        std::function<QCoro::Task<>()> action = [service, value]() -> QCoro::Task<> {
            if (service)
                co_await service->setCacheEnabled(value);
        };
        const QString key = QStringLiteral("cache");
        co_await cfgApply(key, value, std::move(action));
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    if (!failure.isEmpty()) {
        // The switch shows what is stored.
        const bool blocked = _switch->blockSignals(true);
        // A tap on the switch has already moved it, so a failed change has to be taken back here.
        _switch->setChecked(_config->cacheEnabled);
        _switch->blockSignals(blocked);
        _panel->showMessage(failure, 2000);
        co_return;
    }
    if (!value)
        _panel->showMessage(S::cacheClearedOnDisable(), 2000);
    _refresh();
}

// Nothing is awaited here, so the clearing, the message and the new statistics are done before the
// click handler returns. The co_return makes this a coroutine, as its Task return type needs.
QCoro::Task<> CachePage::_clear(std::function<int()> action)
{
    const int cleared = action();
    _panel->showMessage(S::cacheCleared(cleared), 2000);
    _refresh();
    co_return;
}
