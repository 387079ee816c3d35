#pragma once
// One local plugin draft: its title, summary, permissions, three sources and data, its version
// hash, and the actions on it (save, save as reviewed, preview on the screen, sync to the user's
// cloud plugins, restore an earlier version, open its folder). Save, sync, restore and preview
// keep their buttons disabled while they run and always give them back, with the outcome shown.
#include "base/json.h"
#include "display/settings_pages.h"

#include <QStringList>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>

class AgentPluginStore;
class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

class AgentPluginEditorPage : public QWidget, public PageHeaderSource {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(const QString &text, int ms)> showMessage;
        // Shows the named plugin on the screen.
        std::function<QCoro::Task<>(QString name)> preview;
        // Uploads the record to the user's cloud plugins: {"cloudId","cloudSlug","cloudVersion"}.
        std::function<QCoro::Task<Json>(Json record)> sync;
    };
    AgentPluginEditorPage(AgentPluginStore *store, QString name, Actions actions, QWidget *parent = nullptr);

    QString headerTitle() const override { return _name; }
    QList<QWidget *> headerActions(QWidget *header) override;

    QCoro::Task<> _load();
    Json _changes() const;
    QCoro::Task<> _save(bool review = false);
    QCoro::Task<> _run(std::function<QCoro::Task<>()> action, QString successText);
    QCoro::Task<> _sync();
    QCoro::Task<> _rollback();
    QCoro::Task<> _openDirectory();
    QCoro::Task<> _preview();

    bool busy() const { return _busy; }
    bool reviewed() const;
    const Json &record() const { return _record; }
    const QStringList &permissions() const { return _permissions; }

signals:
    // After each load that filled the fields, and after each action of _run or the preview ended.
    void loaded();
    void finished();

private:
    QCoro::Task<> _saveAction(bool review);
    QCoro::Task<> _syncAction();
    QCoro::Task<> _restoreAction(QString versionHash);
    // The choice of a version: a tap on one writes its hash to chosen and closes the dialog.
    QDialog *_versionsDialog(const Json &versions, QString *chosen);
    QWidget *_buildForm();
    QPlainTextEdit *_sourceEditor(const QString &field, const QString &label, int lines = 10);
    void _fill(const Json &record);
    void _updateButtons();

    AgentPluginStore *_store;
    QString _name;
    Actions _actions;
    Json _record;
    bool _busy = false;
    bool _previewing = false;
    QStringList _permissions;

    QStackedLayout *_stack = nullptr;
    QVBoxLayout *_column = nullptr;
    QWidget *_body = nullptr;
    QLineEdit *_title = nullptr;
    QLineEdit *_abstract = nullptr;
    QPlainTextEdit *_display = nullptr;
    QPlainTextEdit *_panel = nullptr;
    QPlainTextEdit *_remote = nullptr;
    QPlainTextEdit *_data = nullptr;
    QList<QCheckBox *> _permissionBoxes;
    QLabel *_hash = nullptr;
    QPushButton *_saveButton = nullptr;
    QPushButton *_reviewButton = nullptr;
    QPushButton *_previewButton = nullptr;
    QPushButton *_syncButton = nullptr;
};
