/*
 * Builds the about page and runs its three actions: saving the bench id, checking for an update
 * and saving the experience switch. Each action is a coroutine started from a widget's signal, and
 * the page may be destroyed while one is waiting. They therefore hold a QPointer to the page and
 * test it before touching members again. The bench row follows the service: its changed signal
 * refreshes the shown value, while the text being edited is left alone.
 */
#include "display/about_page.h"

#include "core/settings/app_config.h"
#include "display/console_service_view.h"
#include "display/line_icon.h"
#include "display/menu_panel.h"
#include "display/page_parts.h"
#include "l10n/s.h"
#include "platform/preference_store.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QStackedWidget>
#include <QSvgRenderer>
#include <QUrl>
#include <QVBoxLayout>

#ifndef GP_MAKER_SITE
// A default that the build can override by defining the macro. It must be a string literal, since
// it is passed to QStringLiteral; the same goes for the product address below.
#define GP_MAKER_SITE "https://www.morvane.com"
#endif
#ifndef GP_PRODUCT_SITE
#define GP_PRODUCT_SITE "https://www.morvane.com/glimmerpane"
#endif

namespace {

// The white logo: a pane with a spark of light.
const char kLogoSvg[] = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48">
<rect x="6" y="6" width="36" height="36" rx="8" fill="none" stroke="white" stroke-width="3"/>
<path d="M24 13 L27 21 L35 24 L27 27 L24 35 L21 27 L13 24 L21 21 Z" fill="white"/></svg>)";

class Logo : public QWidget {
public:
    explicit Logo(QWidget *parent) : QWidget(parent), _svg(QByteArray(kLogoSvg)) { setFixedSize(48, 48); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        _svg.render(&painter, rect());
    }

private:
    QSvgRenderer _svg;
};

QWidget *link(const QString &label, const QString &address, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    QLabel *name = dimText(label, row);
    name->setFixedWidth(72);
    // The address is captured by copy because the tap comes long after this function has returned.
    auto *text = new TapLabel(
        address, [address] { QDesktopServices::openUrl(QUrl(address)); }, row);
    text->setStyleSheet(QStringLiteral("color: rgb(100,181,246); text-decoration: underline;"));
    layout->addWidget(name);
    layout->addWidget(text, 1);
    return row;
}

} // namespace

// Accepts 1 to 4294967295. The text is read as a 64-bit number first, so 4294967296 fails the
// range test instead of wrapping round to 0.
std::optional<uint32_t> AboutPage::parseBenchId(const QString &text)
{
    bool ok = false;
    const qulonglong value = text.trimmed().toULongLong(&ok);
    if (!ok || value < 1 || value > 0xFFFFFFFFull)
        return std::nullopt;
    return uint32_t(value);
}

// The config, service and panel are kept as bare pointers and used without a null test, so they
// must be valid and outlive the page.
AboutPage::AboutPage(AppConfig *config, ConsoleServiceView *service, MenuPanel *panel, QWidget *parent)
    : QWidget(parent), _config(config), _service(service), _panel(panel)
{
    setObjectName(QStringLiteral("aboutPage"));
    QVBoxLayout *column = nullptr;
    QWidget *body = fillWithScrollingPage(this, &column, 380);

    column->addWidget(new Logo(body), 0, Qt::AlignHCenter);
    auto *product = new QLabel(QStringLiteral("光帆 Glimmerpane"), body);
    product->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
    column->addWidget(product, 0, Qt::AlignHCenter);
    column->addWidget(_buildBenchRow(body));
    column->addWidget(valueRow(S::aboutVersion(), QStringLiteral(GP_APP_VERSION), body, QStringLiteral("version")));
    // A configured brand name takes the place of the built-in vendor text.
    const QString vendor = _config->brandName.isEmpty() ? QStringLiteral("默岚（Morvane）") : _config->brandName;
    column->addWidget(valueRow(S::aboutVendor(), vendor, body, QStringLiteral("vendor")));
    column->addWidget(link(QStringLiteral("Morvane"), QStringLiteral(GP_MAKER_SITE), body));
    column->addWidget(link(QStringLiteral("Glimmerpane"), QStringLiteral(GP_PRODUCT_SITE), body));
    column->addWidget(divider(body));

    // Without a stored choice the switch shows on.
    const bool experience = _config->store().getBool(QString::fromLatin1(kExperienceKey)).value_or(true);
    // The cast is not checked, so smallSwitch() has to return a QAbstractButton. The button is
    // kept because _saveExperience() sets it back when saving fails.
    _experience = static_cast<QAbstractButton *>(
        smallSwitch([this](bool enabled) { _saveExperience(enabled); }, experience, body));
    _experience->setObjectName(QStringLiteral("experienceSwitch"));
    column->addWidget(switchLine(S::improveExperience(), S::improveExperienceSub(), _experience, {}, body));

    auto *updateRow = new QHBoxLayout;
    _checkButton = new QPushButton(lineIcon(LineIcon::Reload, 16, Qt::white), S::aboutCheckUpdate(), body);
    _checkButton->setObjectName(QStringLiteral("checkUpdate"));
    connect(_checkButton, &QPushButton::clicked, this, [this] { _checkUpdate(); });
    _checkSpinner = new QProgressBar(body);
    _checkSpinner->setObjectName(QStringLiteral("checkUpdateBusy"));
    // An equal minimum and maximum turn the bar into a busy indicator without a percentage.
    _checkSpinner->setRange(0, 0);
    _checkSpinner->setTextVisible(false);
    _checkSpinner->setFixedSize(16, 16);
    _checkSpinner->hide();
    updateRow->addWidget(_checkSpinner);
    updateRow->addWidget(_checkButton);
    updateRow->addStretch(1);
    column->addSpacing(6);
    column->addLayout(updateRow);
    column->addStretch(1);

    // With the page as context object, the connection ends when the page is destroyed.
    connect(_service, &ConsoleServiceView::changed, this, [this] { _updateBenchRow(); });
}

QWidget *AboutPage::_buildBenchRow(QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 6, 0, 6);
    _benchForms = new QStackedWidget(box);

    auto *view = new QWidget(_benchForms);
    auto *viewRow = new QHBoxLayout(view);
    viewRow->setContentsMargins(0, 0, 0, 0);
    QLabel *label = dimText(S::consoleId(), view);
    label->setWordWrap(false);
    label->setFixedWidth(72);
    _benchValue = new QLabel(view);
    _benchValue->setObjectName(QStringLiteral("benchValue"));
    auto *edit = new TapLabel(
        S::modify(), [this] { _setEditing(true); }, view);
    edit->setObjectName(QStringLiteral("benchEdit"));
    edit->setStyleSheet(QStringLiteral("color: rgb(100,181,246); font-size: 12px;"));
    viewRow->addWidget(label);
    viewRow->addWidget(_benchValue, 1);
    viewRow->addWidget(edit);

    auto *form = new QWidget(_benchForms);
    auto *formRow = new QHBoxLayout(form);
    formRow->setContentsMargins(0, 0, 0, 0);
    _benchField = new QLineEdit(form);
    _benchField->setObjectName(QStringLiteral("benchField"));
    _benchField->setPlaceholderText(S::consoleId());
    // Limits typing to digits but sets no range. The empty text is valid for it too, so Enter in
    // an empty field still reaches _saveBench(), which shows the error.
    _benchField->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), _benchField));
    _benchSave = new QPushButton(S::benchSave(), form);
    _benchSave->setObjectName(QStringLiteral("benchSave"));
    _benchSave->setStyleSheet(QStringLiteral("QPushButton { background: rgb(33,150,243); border: none; }"
                                             "QPushButton:disabled { background: rgba(33,150,243,0.4); }"));
    _benchCancel = new QPushButton(S::cancel(), form);
    _benchCancel->setObjectName(QStringLiteral("benchCancel"));
    formRow->addWidget(_benchField, 1);
    formRow->addWidget(_benchSave);
    formRow->addWidget(_benchCancel);
    connect(_benchSave, &QPushButton::clicked, this, [this] { _saveBench(); });
    // Enter keeps working while the save button is disabled, which is why _saveBench() has its own
    // guard against a second run.
    connect(_benchField, &QLineEdit::returnPressed, this, [this] { _saveBench(); });
    connect(_benchCancel, &QPushButton::clicked, this, [this] { _setEditing(false); });

    // The order counts: _setEditing() selects the view as index 0 and the form as index 1.
    _benchForms->addWidget(view);
    _benchForms->addWidget(form);
    _benchError = new QLabel(box);
    _benchError->setObjectName(QStringLiteral("benchError"));
    _benchError->setWordWrap(true);
    _benchError->setStyleSheet(QStringLiteral("color: #E57373; font-size: 12px;"));
    _benchError->hide();
    column->addWidget(_benchForms);
    column->addWidget(_benchError);
    // Fills the label now, as the changed signal may not come before the page is first shown.
    _updateBenchRow();
    return box;
}

void AboutPage::_updateBenchRow()
{
    const qint64 bench = _service->benchId();
    // An id below 1 means that none is set.
    _benchValue->setText(bench >= 1 ? QString::number(bench) : S::notSet());
}

void AboutPage::_setEditing(bool editing)
{
    if (editing) {
        const qint64 bench = _service->benchId();
        // Filled from the service on each opening, so text left from a cancelled edit does not
        // come back.
        _benchField->setText(bench >= 1 ? QString::number(bench) : QString());
        _benchField->setFocus();
    }
    // Hidden in both directions, so an old message neither greets a new edit nor stays under the
    // plain value.
    _benchError->hide();
    _benchForms->setCurrentIndex(editing ? 1 : 0);
}

QCoro::Task<> AboutPage::_saveBench()
{
    // Keeps a second Enter from sending another request while the first is still waiting.
    if (_saving)
        co_return;
    const std::optional<uint32_t> id = parseBenchId(_benchField->text());
    if (!id) {
        _benchError->setText(S::benchInvalid());
        _benchError->show();
        co_return;
    }
    _benchError->hide();
    _saving = true;
    _benchSave->setText(S::benchSaving());
    _benchSave->setEnabled(false);
    // Cancel is locked as well, so the form cannot be closed while the outcome is open.
    _benchCancel->setEnabled(false);
    // Becomes null when the page is destroyed during the wait below.
    QPointer<AboutPage> self(this);
    QString failure;
    try {
        co_await _service->applyBenchId(*id);
    } catch (const std::exception &error) {
        // Only the text is kept here. Showing it needs the page, and whether that still exists is
        // tested after the try block, for success and failure alike.
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    _saving = false;
    _benchSave->setText(S::benchSave());
    _benchSave->setEnabled(true);
    _benchCancel->setEnabled(true);
    if (!failure.isEmpty()) {
        // The form stays open with what was typed, so the user can try again.
        _benchError->setText(failure);
        _benchError->show();
        co_return;
    }
    _setEditing(false);
    // Refreshes the value directly, without depending on a changed signal from the service.
    _updateBenchRow();
}

QCoro::Task<> AboutPage::_checkUpdate()
{
    // The flag is set before the wait and cleared after it, so one check runs at a time and the
    // button and spinner change state together.
    if (_checking)
        co_return;
    _checking = true;
    _checkButton->setEnabled(false);
    _checkSpinner->show();
    QPointer<AboutPage> self(this);
    // A found edition is shown by the service itself, through its update hook.
    const std::optional<ApplicationEdition> found = co_await _service->checkApplicationUpdate();
    // The button and spinner are gone with the page, so there is nothing to reset.
    if (!self)
        co_return;
    _checking = false;
    _checkButton->setEnabled(true);
    _checkSpinner->hide();
    // Only an empty result needs a message from this page; it stays for two seconds.
    if (!found)
        _panel->showMessage(S::aboutNoUpdate(), 2000);
}

// The switch has already moved when this runs, so a successful save changes nothing on the page.
// Only a failed one has to put the switch back, and so only that path tests whether the page still
// exists.
QCoro::Task<> AboutPage::_saveExperience(bool enabled)
{
    QPointer<AboutPage> self(this);
    try {
        // A named local lives in the coroutine until the save is over, so the key stays valid even
        // if the store takes it by reference.
        const QString key = QString::fromLatin1(kExperienceKey);
        co_await _config->store().setBool(key, enabled);
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        // Without the block, setting the switch back could count as a new choice and start another
        // save. The former blocking state is restored afterwards, not simply switched off.
        const bool blocked = _experience->blockSignals(true);
        _experience->setChecked(!enabled);
        _experience->blockSignals(blocked);
        _panel->showMessage(QString::fromUtf8(error.what()), 2000);
    }
}
