#pragma once
// The About page: logo and product name, the console ID with a way to change it and register
// again, version, vendor, web links, the experience-report switch and the update check.
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>

class AppConfig;
class ConsoleServiceView;
class MenuPanel;
class QAbstractButton;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

class AboutPage : public QWidget {
public:
    AboutPage(AppConfig *config, ConsoleServiceView *service, MenuPanel *panel, QWidget *parent);

    // The preference the experience reporter reads; on unless switched off.
    static constexpr const char *kExperienceKey = "remote.experienceEnabled";

    // The console ID typed by the user, or none when it is not a whole number from 1 to 2^32 - 1.
    static std::optional<uint32_t> parseBenchId(const QString &text);

private:
    QWidget *_buildBenchRow(QWidget *parent);
    void _updateBenchRow();
    void _setEditing(bool editing);
    QCoro::Task<> _saveBench();
    QCoro::Task<> _saveExperience(bool enabled);
    QCoro::Task<> _checkUpdate();

    AppConfig *_config;
    ConsoleServiceView *_service;
    MenuPanel *_panel;
    bool _saving = false;
    QStackedWidget *_benchForms = nullptr;
    QLabel *_benchValue = nullptr;
    QLineEdit *_benchField = nullptr;
    QPushButton *_benchSave = nullptr;
    QPushButton *_benchCancel = nullptr;
    QLabel *_benchError = nullptr;
    QAbstractButton *_experience = nullptr;
    bool _checking = false;
    QPushButton *_checkButton = nullptr;
    QProgressBar *_checkSpinner = nullptr;
};
