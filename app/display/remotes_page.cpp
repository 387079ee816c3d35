/*
 * Turns the log of remotes in the settings into a scrolling list, and the flip of a line's switch
 * into a change of the ban list. _build() reads log and bans from the AppConfig and replaces the
 * whole body; the constructor runs it once and ties it to AppConfig::changed. Between builds the
 * page keeps no copy of the entries, so the settings stay the one source of what is shown.
 */
#include "display/remotes_page.h"

#include "core/settings/app_config.h"
#include "display/menu_panel.h"
#include "display/page_parts.h"
#include "l10n/s.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

RemotesPage::RemotesPage(AppConfig *config, QWidget *parent) : QWidget(parent), _config(config)
{
    setObjectName(QStringLiteral("remotesPage"));
    new QVBoxLayout(this);
    layout()->setContentsMargins(0, 0, 0, 0);
    _build();
    connect(_config, &AppConfig::changed, this, [this] { _build(); });
}

QString RemotesPage::_fmtTs(qint64 ms)
{
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms);
    return at.toString(QStringLiteral("M-d HH:mm"));
}

namespace {

// A value that is not a string comes back as its JSON text, so an id stored as the number 42 reads
// "42". A missing key and a null both give an empty text.
QString entryText(const Json &entry, const char *key)
{
    const auto it = entry.find(key);
    if (it == entry.end())
        return {};
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    if (it->is_null())
        return {};
    return QString::fromStdString(it->dump());
}

qint64 entryTs(const Json &entry)
{
    const auto it = entry.find("ts");
    if (it == entry.end() || !it->is_number())
        return 0;
    const double value = it->get<double>();
    // Checked before the cast, because converting NaN or infinity to an integer is undefined.
    return std::isfinite(value) ? qint64(value) : 0;
}

} // namespace

void RemotesPage::_build()
{
    // The old body is deleted later, not here: the change that led to this rebuild may have come
    // from a switch inside it.
    if (_body) {
        layout()->removeWidget(_body);
        _body->deleteLater();
    }
    QVBoxLayout *column = nullptr;
    _body = scrollingPage(this, &column);
    layout()->addWidget(_body);
    const Json &log = _config->remoteLog;
    if (!log.is_array() || log.empty()) {
        QLabel *empty = dimText(S::remotesEmpty(), _body);
        empty->setObjectName(QStringLiteral("remotesEmpty"));
        column->addWidget(empty);
        column->addStretch(1);
        return;
    }
    column->addWidget(dimText(S::remoteAllowHint(), _body));
    const QString lastControl = S::zh() ? QStringLiteral("最后控制") : QStringLiteral("Last control");
    QPointer<AppConfig> config = _config;
    for (const Json &entry : log) {
        if (!entry.is_object())
            continue;
        const QString id = entryText(entry, "id");
        const QString name = entryText(entry, "name");
        const QString title = name.isEmpty() ? id : name;
        const QString sub = id + QStringLiteral(" · ") + lastControl + QLatin1Char(' ') + _fmtTs(entryTs(entry));
        // The switch says allowed while the settings hold the banned, so the value is negated both
        // ways: it starts on for an id missing from bannedRemotes, and turning it on calls
        // setRemoteBanned(id, false).
        QWidget *toggle = smallSwitch(
            [config, id](bool allowed) {
                cfgApply(QStringLiteral("remote_allowed"),
                         id + QLatin1Char('=') + (allowed ? QStringLiteral("true") : QStringLiteral("false")),
                         [config, id, allowed]() -> QCoro::Task<> {
                             if (config)
                                 co_await config->setRemoteBanned(id, !allowed);
                         });
            },
            !_config->bannedRemotes.contains(id));
        toggle->setObjectName(QStringLiteral("allow_") + id);
        QWidget *line = switchLine(title, sub, toggle, {}, _body);
        line->setObjectName(QStringLiteral("remote_") + id);
        column->addWidget(line);
    }
    column->addStretch(1);
}
