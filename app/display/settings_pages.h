#pragma once
// The pages of the menu panel's page stack, by id: a page registered here opens from its tile (or
// entry) and is built anew each time the panel shows it. Pages of other concerns register theirs
// the same way (SettingsPages::add), before the panel first asks for one.
#include <QString>
#include <QWidget>

#include <functional>

class AppConfig;
class ConsoleServiceView;
class MenuPanel;

struct SettingsPageContext {
    AppConfig *config = nullptr;
    ConsoleServiceView *service = nullptr;
    MenuPanel *panel = nullptr;
};

class SettingsPages {
public:
    using Factory = std::function<QWidget *(const SettingsPageContext &context, QWidget *parent)>;

    SettingsPages() = delete;

    // A later registration of the same id replaces the earlier one.
    static void add(const QString &id, Factory factory);
    // The page's factory, or an empty function when no page has that id.
    static Factory find(const QString &id);
};
