/*
 * Shows the plugin summaries of the store as a column of tappable cards and rebuilds that column
 * whole when its state changes. The constructor fills the page once for the loading state and then
 * starts _load, which takes over the new summaries, fills the page again and emits loaded. _create
 * writes a draft through the store and then goes through _load as well, so a new draft appears by
 * way of a fresh listing. Both coroutines hold a QPointer to the page and test it after the store
 * call, since the page can be deleted during the wait.
 */
#include "display/agent_plugins_page.h"

#include "base/failure.h"
#include "core/plugins/agent_plugin_store.h"
#include "display/line_icon.h"
#include "display/page_parts.h"
#include "l10n/s.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QPointer>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

AgentPluginsPage::AgentPluginsPage(AgentPluginStore *store, Actions actions, QWidget *parent)
    : QWidget(parent), _store(store), _actions(std::move(actions))
{
    setObjectName(QStringLiteral("agentPluginsPage"));
    _body = fillWithScrollingPage(this, &_column);
    _column->setSpacing(8);
    // _loading starts out true, so this first fill draws the progress bar. It has to follow
    // fillWithScrollingPage, which supplies the _column that _fill empties.
    _fill();
    // The task is not awaited: a QCoro coroutine starts at once and goes on after its Task is
    // dropped, so the constructor returns at the first suspension.
    _load();
}

QList<QWidget *> AgentPluginsPage::headerActions(QWidget *header)
{
    auto *add = new QToolButton(header);
    add->setObjectName(QStringLiteral("newPlugin"));
    add->setToolTip(S::pick("新建本地草稿", "New local draft"));
    add->setIcon(lineIcon(LineIcon::Plus, 20, QColor(255, 255, 255, 222)));
    add->setIconSize(QSize(20, 20));
    add->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 6px; }"));
    connect(add, &QToolButton::clicked, this, [this] { _create(); });
    return {add};
}

QCoro::Task<> AgentPluginsPage::_load()
{
    QPointer<AgentPluginsPage> self(this);
    Json summaries = Json::array();
    try {
        summaries = co_await _store->list();
    } catch (...) {
        // The list shows what it had; a store that cannot be listed shows as empty.
    }
    if (!self)
        co_return;
    // Replaces the earlier list in every case. After an exception summaries is still the empty
    // array, and a result that is not an array becomes one, so _fill can iterate without testing
    // the type.
    _summaries = summaries.is_array() ? std::move(summaries) : Json::array();
    _loading = false;
    _fill();
    emit loaded();
}

QCoro::Task<> AgentPluginsPage::_create()
{
    QPointer<AgentPluginsPage> self(this);
    Json fields = Json::object();
    fields["title"] = S::pick("我的插件", "My plugin").toStdString();
    try {
        co_await _store->create(std::move(fields));
    } catch (...) {
        // A draft that could not be written says why rather than leaving the list as it was.
        if (self)
            _actions.showMessage(failureText(std::current_exception()), 3000);
        co_return;
    }
    if (self)
        co_await _load();
}

// A summary without a name, or a page built without openEditor, makes the tap do nothing.
void AgentPluginsPage::_edit(const Json &summary)
{
    const Json *name = jsonMember(summary, "name");
    if (name && _actions.openEditor)
        _actions.openEditor(textForm(*name));
}

void AgentPluginsPage::_fill()
{
    // takeAt gives up the layout item but does not delete its widget, so both are deleted here;
    // for the closing stretch widget() is null and that delete does nothing. The cards go at once,
    // so _fill must not be called from inside a card's own tap handler.
    while (QLayoutItem *item = _column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (_loading) {
        auto *progress = new QProgressBar(_body);
        progress->setObjectName(QStringLiteral("pluginsLoading"));
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedHeight(4);
        _column->addWidget(progress);
    } else if (_summaries.empty()) {
        QLabel *empty = dimText(
            S::pick("暂无草稿。Agent 创建后会显示在这里。", "No drafts. Agent-created plugins appear here."), _body);
        empty->setObjectName(QStringLiteral("pluginsEmpty"));
        empty->setStyleSheet(QStringLiteral("font-size: 13px; color: rgba(255,255,255,0.6); padding-top: 12px;"));
        _column->addWidget(empty);
    } else {
        for (const Json &summary : _summaries)
            if (summary.is_object())
                _column->addWidget(_card(summary, _body));
    }
    _column->addStretch(1);
}

QWidget *AgentPluginsPage::_card(const Json &summary, QWidget *parent)
{
    // The lambda keeps its own copy of the summary, because the reference points into _summaries,
    // which a reload replaces.
    auto *card = new Tappable([this, summary] { _edit(summary); }, parent);
    const Json *name = jsonMember(summary, "name");
    card->setObjectName(QStringLiteral("plugin_") + (name ? textForm(*name) : QString()));
    card->setStyleSheet(QStringLiteral("Tappable { background: rgb(24,24,24); border-radius: 6px; }"));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(14, 10, 10, 10);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    const Json *title = jsonMember(summary, "title");
    auto *titleLabel = new QLabel(title ? textForm(*title) : QString(), card);
    titleLabel->setObjectName(QStringLiteral("pluginTitle"));
    // The title is plugin data: plain text keeps QLabel from detecting markup in it and rendering
    // that.
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setStyleSheet(QStringLiteral("font-size: 14px;"));
    texts->addWidget(titleLabel);

    QStringList permissions;
    if (const Json *list = jsonMember(summary, "permissions"); list && list->is_array())
        for (const Json &permission : *list)
            permissions << textForm(permission);
    const Json *synced = jsonMember(summary, "synced");
    const bool isSynced = synced && synced->is_boolean() && synced->get<bool>();
    // A plugin named clock with the permissions net and storage reads "clock · net, storage" on
    // the first line and its sync state on the second.
    QLabel *subtitle = dimText((name ? textForm(*name) : QString()) + QStringLiteral(" · ")
                                   + permissions.join(QStringLiteral(", ")) + QLatin1Char('\n')
                                   + (isSynced ? S::pick("已同步此版本", "Current version synced")
                                               : S::pick("本地草稿或有未同步修改", "Local draft or unsynced changes")),
                               card);
    subtitle->setObjectName(QStringLiteral("pluginSubtitle"));
    subtitle->setTextFormat(Qt::PlainText);
    texts->addWidget(subtitle);
    row->addLayout(texts, 1);
    auto *arrow = new QLabel(card);
    arrow->setPixmap(lineIcon(LineIcon::ChevronRight, 18, QColor(255, 255, 255, 138)).pixmap(18, 18));
    row->addWidget(arrow);
    return card;
}
