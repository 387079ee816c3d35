#pragma once
// The user's local plugin drafts, newest first: one card per plugin that opens its editor, and a
// header button that creates a new draft.
#include "base/json.h"
#include "display/settings_pages.h"

#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>

class AgentPluginStore;
class QVBoxLayout;

class AgentPluginsPage : public QWidget, public PageHeaderSource {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(const QString &text, int ms)> showMessage;
        // Opens the editor of the named plugin over this page; the page is built again on return.
        std::function<void(const QString &name)> openEditor;
    };
    AgentPluginsPage(AgentPluginStore *store, Actions actions, QWidget *parent = nullptr);

    QList<QWidget *> headerActions(QWidget *header) override;

    QCoro::Task<> _load();
    QCoro::Task<> _create();
    void _edit(const Json &summary);

    bool loading() const { return _loading; }
    const Json &summaries() const { return _summaries; }

signals:
    // After each load, shown or failed.
    void loaded();

private:
    void _fill();
    QWidget *_card(const Json &summary, QWidget *parent);

    AgentPluginStore *_store;
    Actions _actions;
    Json _summaries = Json::array();
    bool _loading = true;
    QVBoxLayout *_column = nullptr;
    QWidget *_body = nullptr;
};
