#pragma once
// The application update dialog and the presenter the device service's update hook points at. An
// edition is offered ("Later" / "Update now"); a forced one is announced and started by itself after
// a countdown of five seconds. Accepting installs the edition and ends the Console; when that fails
// the dialog closes and a message says so for three seconds.
#include "core/updates/application_edition.h"

#include <QDialog>
#include <QPointer>
#include <qcoro/qcorotask.h>

#include <functional>

class ConsoleServiceView;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

class ApplicationUpdateDialog : public QDialog {
    Q_OBJECT
public:
    using Action = std::function<QCoro::Task<>()>;

    ApplicationUpdateDialog(ApplicationEdition edition, Action accept, std::function<void()> onFailure,
                            QWidget *parent);

    bool forced() const { return _edition.forced; }
    bool busy() const { return _busy; }
    int countdown() const { return _countdown; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QCoro::Task<> _accept();
    void _tick();
    void _rebuild();

    ApplicationEdition _edition;
    Action _acceptAction;
    std::function<void()> _onFailure;
    int _countdown = 5;
    bool _busy = false;
    QTimer *_timer = nullptr;
    QLabel *_warning = nullptr;
    QProgressBar *_progress = nullptr;
    QLabel *_preparing = nullptr;
    QPushButton *_later = nullptr;
    QPushButton *_now = nullptr;
};

class ApplicationUpdatePresenter : public QObject {
    Q_OBJECT
public:
    // window: where the dialog opens; showMessage: a message at the bottom of the window.
    ApplicationUpdatePresenter(ConsoleServiceView *service, QWidget *window,
                               std::function<void(const QString &text, int ms)> showMessage, QObject *parent = nullptr);

    // Presents the edition unless a dialog is already showing; returns at once.
    void show(const ApplicationEdition &edition);
    bool showing() const { return _showing; }
    ApplicationUpdateDialog *dialog() const { return _dialog; }

private:
    void _showFailure();

    ConsoleServiceView *_service;
    QPointer<QWidget> _window;
    std::function<void(const QString &, int)> _showMessage;
    bool _showing = false;
    QPointer<ApplicationUpdateDialog> _dialog;
};
