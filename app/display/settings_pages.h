#pragma once
// The pages of the menu panel's page stack, by id: a page registered here opens from its tile (or
// entry) and is built anew each time the panel shows it. Pages of other concerns register theirs
// the same way (SettingsPages::add), before the panel first asks for one.
#include <QList>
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
    // What the page was opened with (a plugin's name for the plugin editor), empty for most pages.
    QString argument;
};

// A page that names itself and puts its own buttons at the end of the panel's page header.
class PageHeaderSource {
public:
    virtual ~PageHeaderSource() = default;
    // The header's title; an empty text keeps the panel's title for the page id.
    virtual QString headerTitle() const { return {}; }
    // Buttons for the header, made with the header as their parent.
    virtual QList<QWidget *> headerActions(QWidget *header) = 0;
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
