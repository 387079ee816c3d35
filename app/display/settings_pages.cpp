/*
 * Maps page ids to functions that build the pages, and holds the built-in set. add() and find()
 * both go through addBuiltIns() first, which fills the shared registry on the first call and does
 * nothing afterwards. A factory takes what its page needs out of the context and hands the page
 * callbacks into the panel or the service, so that pages such as the plugin list can open another
 * page by id without knowing its class.
 */
#include "display/settings_pages.h"

#include "display/about_page.h"
#include "display/agent_page.h"
#include "display/agent_plugin_editor_page.h"
#include "display/agent_plugins_page.h"
#include "display/cache_page.h"
#include "display/console_service_view.h"
#include "display/layout_editor.h"
#include "display/menu_panel.h"
#include "display/pvt_page.h"
#include "display/remotes_page.h"
#include "display/speech_page.h"
#include "display/settings_grid.h"
#include "display/startup_page.h"

#include "display/page_parts.h"
#include "l10n/s.h"

#include <QHash>
#include <QVBoxLayout>

namespace {

// Made on first use, so a registration that runs during static initialization in another source
// file finds a ready table, whatever order the files are initialized in.
QHash<QString, SettingsPages::Factory> &registry()
{
    static QHash<QString, SettingsPages::Factory> pages;
    return pages;
}

// A view of the service without a plugin store (the window's tests of other pages).
QWidget *noPluginStore(QWidget *parent)
{
    auto *page = new QWidget(parent);
    QVBoxLayout *column = nullptr;
    fillWithScrollingPage(page, &column);
    column->addWidget(dimText(S::pick("本地插件不可用", "Local plugins are not available"), page));
    column->addStretch(1);
    return page;
}

// The pages of this folder; the static library would drop self-registering files.
void addBuiltIns()
{
    static bool added = false;
    // Sets the flag and tests its old value in one step: the first call sees false and goes on,
    // later ones see true and leave. Filling the table again would overwrite pages that add() had
    // put in place of built-in ones.
    if (std::exchange(added, true))
        return;
    auto &pages = registry();
    pages.insert(QStringLiteral("settings"), [](const SettingsPageContext &c, QWidget *parent) -> QWidget * {
        return new SettingsGrid(c.panel, parent);
    });
    pages.insert(QStringLiteral("layout"), [](const SettingsPageContext &c, QWidget *parent) -> QWidget * {
        return new LayoutEditor(c.config, c.service, c.panel, parent);
    });
    pages.insert(QStringLiteral("startup"), [](const SettingsPageContext &c, QWidget *parent) -> QWidget * {
        return new StartupPage(c.config, c.service, c.panel, parent);
    });
    pages.insert(QStringLiteral("cache"), [](const SettingsPageContext &c, QWidget *parent) -> QWidget * {
        return new CachePage(c.config, c.service, c.panel, parent);
    });
    pages.insert(QStringLiteral("remotes"), [](const SettingsPageContext &c, QWidget *parent) -> QWidget * {
        return new RemotesPage(c.config, parent);
    });
    pages.insert(QStringLiteral("pvt"), [](const SettingsPageContext &c, QWidget *parent) -> QWidget * {
        return new PvtPage(c.service, c.panel, parent);
    });
    pages.insert(QStringLiteral("agent"), [](const SettingsPageContext &c, QWidget *parent) -> QWidget * {
        // Copied out of the context because the callbacks below run long after this call, when the
        // context reference may no longer be valid.
        MenuPanel *panel = c.panel;
        return new AgentPage(c.config, c.service,
                             {[panel](const QString &text, int ms) { panel->showMessage(text, ms); },
                              [panel] { panel->_open(QStringLiteral("agentPlugins")); }},
                             parent);
    });
    // The plugin pages work on the service's local plugin store; the editor is opened for one plugin.
    pages.insert(QStringLiteral("agentPlugins"), [](const SettingsPageContext &c, QWidget *parent) -> QWidget * {
        MenuPanel *panel = c.panel;
        // Tested at each build of the page, since the page itself is given the store and works on
        // it. The lambda names QWidget * as its result because its two returns have different
        // pointer types.
        if (!c.service->agentPluginStore())
            return noPluginStore(parent);
        return new AgentPluginsPage(
            c.service->agentPluginStore(),
            {[panel](const QString &text, int ms) { panel->showMessage(text, ms); },
             [panel](const QString &name) { panel->_open(QStringLiteral("agentPlugin"), name); }},
            parent);
    });
    pages.insert(QStringLiteral("agentPlugin"), [](const SettingsPageContext &c, QWidget *parent) -> QWidget * {
        MenuPanel *panel = c.panel;
        ConsoleServiceView *service = c.service;
        if (!service->agentPluginStore())
            return noPluginStore(parent);
        // Plain lambdas that return the service's tasks: the page may close while a task runs.
        return new AgentPluginEditorPage(
            service->agentPluginStore(), c.argument,
            {[panel](const QString &text, int ms) { panel->showMessage(text, ms); },
             [service](QString name) { return service->previewAgentPlugin(std::move(name)); },
             [service](Json record) { return service->syncAgentPlugin(std::move(record)); }},
            parent);
    });
    pages.insert(QStringLiteral("speech"), [](const SettingsPageContext &c, QWidget *parent) -> QWidget * {
        return new SpeechPage(c.config, c.service, parent);
    });
    pages.insert(QStringLiteral("about"), [](const SettingsPageContext &c, QWidget *parent) -> QWidget * {
        return new AboutPage(c.config, c.service, c.panel, parent);
    });
}

} // namespace

void SettingsPages::add(const QString &id, Factory factory)
{
    // The built-ins must go in first: were they added after this insert, a built-in page with the
    // same id would replace the caller's.
    addBuiltIns();
    registry().insert(id, std::move(factory));
}

SettingsPages::Factory SettingsPages::find(const QString &id)
{
    addBuiltIns();
    // Returns a copy, so a factory already fetched is not affected by a later add(). Callers have
    // to test it for empty before they call it.
    return registry().value(id);
}
