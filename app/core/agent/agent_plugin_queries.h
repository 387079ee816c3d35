#pragma once
// The agents' plugin workshop: search and describe of local drafts and cloud plugins, and create,
// read, change, preview, version history and rollback of local drafts. AgentHub hands every
// "plugin." method here; a preview becomes a web command on an area through the hub's workspace road.
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>

#include "base/json.h"

class AgentPluginStore;
class PluginCatalog;

class AgentPluginQueries {
public:
    // Runs a command on an area as the agent workspace does (area, command, tag) -> reply object.
    using WorkspaceCommand = std::function<QCoro::Task<Json>(QString area, Json command, QString tag)>;

    AgentPluginQueries(AgentPluginStore *store, PluginCatalog *catalog, WorkspaceCommand workspaceCommand);

    static bool handles(const QString &method);
    QCoro::Task<Json> answer(QString method, Json params);

    // Local summaries, newest first, whose title, abstract or name holds the query.
    QCoro::Task<Json> _searchLocalPlugins(QString query);

private:
    QCoro::Task<Json> _search(Json params);
    QCoro::Task<Json> _describe(Json params);
    QCoro::Task<Json> _preview(Json params);

    AgentPluginStore *_store;
    PluginCatalog *_catalog;
    WorkspaceCommand _workspaceCommand;
};
