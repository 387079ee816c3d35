#include "display/settings_pages.h"

#include "display/about_page.h"
#include "display/agent_page.h"
#include "display/cache_page.h"
#include "display/layout_editor.h"
#include "display/menu_panel.h"
#include "display/pvt_page.h"
#include "display/remotes_page.h"
#include "display/speech_page.h"
#include "display/settings_grid.h"
#include "display/startup_page.h"

#include <QHash>

namespace {

QHash<QString, SettingsPages::Factory> &registry()
{
    static QHash<QString, SettingsPages::Factory> pages;
    return pages;
}

// The pages of this folder; the static library would drop self-registering files.
void addBuiltIns()
{
    static bool added = false;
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
        MenuPanel *panel = c.panel;
        return new AgentPage(c.config, c.service,
                             {[panel](const QString &text, int ms) { panel->showMessage(text, ms); },
                              [panel] { panel->_open(QStringLiteral("agentPlugins")); }},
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
    addBuiltIns();
    registry().insert(id, std::move(factory));
}

SettingsPages::Factory SettingsPages::find(const QString &id)
{
    addBuiltIns();
    return registry().value(id);
}
