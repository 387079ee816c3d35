/*
 * Edits one stored plugin: it loads the record by name into form fields, and saves, restores,
 * previews or syncs it through the store and the supplied actions. _record holds the last stored
 * state and the fields hold what the user typed, so the two differ until a save. Save, sync and
 * restore go through _run, which admits one action at a time, reports its result and emits
 * finished; preview has its own flag. Button states are derived from those flags and _record, so
 * _updateButtons has to follow a change to them. Coroutines may outlast the page, so they guard it
 * with a QPointer and copy to locals what they need after a wait.
 */
#include "display/agent_plugin_editor_page.h"

#include "base/coerce.h"
#include "base/failure.h"
#include "base/signal_wait.h"
#include "core/plugins/agent_plugin_store.h"
#include "display/line_icon.h"
#include "display/page_parts.h"
#include "l10n/s.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedLayout>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

constexpr int kMessageMs = 3000;

// Holds declarations without a selector, so that line fields and source editors can each wrap it
// in their own.
const QString kFieldStyle = QStringLiteral(
    "border: 1px solid rgba(255,255,255,0.24); border-radius: 4px; padding: 4px 6px; background: rgb(18,18,18);");

// A missing member and a null one both give an empty string, so callers need no separate test.
// Values that are not strings come out in their text form.
QString member(const Json &object, const char *key)
{
    const Json *value = jsonMember(object, key);
    return value && !value->is_null() ? textForm(*value) : QString();
}

// A missing member, or one that cannot be converted, gives 0.
qint64 intMember(const Json &object, const char *key)
{
    const Json *value = jsonMember(object, key);
    return value ? coerceInt(*value).value_or(0) : 0;
}

QToolButton *headerButton(const QString &name, LineIcon icon, const QString &tooltip, QWidget *header)
{
    auto *button = new QToolButton(header);
    button->setObjectName(name);
    button->setToolTip(tooltip);
    button->setIcon(lineIcon(icon, 20, QColor(255, 255, 255, 222)));
    button->setIconSize(QSize(20, 20));
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 6px; }"));
    return button;
}

// The data field holds a JSON object or nothing (saved as {}); the store would report broken JSON
// as a parser failure, the user is told what the field must hold.
void checkData(const QString &text)
{
    // Blank text, including spaces and newlines alone, counts as no data and passes.
    if (text.trimmed().isEmpty())
        return;
    const std::optional<Json> data = parseJson(text);
    // Valid JSON is not enough: {"a":1} passes, while [1] parses but is refused, as is a lone
    // brace. When thrown inside an action, the error becomes the message that _run shows.
    if (!data || !data->is_object())
        throw ArgumentError(QStringLiteral("data must be a JSON object"));
}

} // namespace

AgentPluginEditorPage::AgentPluginEditorPage(AgentPluginStore *store, QString name, Actions actions, QWidget *parent)
    : QWidget(parent), _store(store), _name(std::move(name)), _actions(std::move(actions))
{
    setObjectName(QStringLiteral("agentPluginEditor"));
    // The order of insertion matters: index 0 is the waiting page, shown first, and index 1 the
    // form, which _load switches to.
    _stack = new QStackedLayout(this);
    auto *waiting = new QWidget(this);
    auto *waitingColumn = new QVBoxLayout(waiting);
    auto *progress = new QProgressBar(waiting);
    progress->setObjectName(QStringLiteral("pluginLoading"));
    // An empty range makes the bar run as a busy indicator without a percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedHeight(4);
    waitingColumn->addWidget(progress);
    waitingColumn->addStretch(1);
    _stack->addWidget(waiting);
    _stack->addWidget(_buildForm());
    // Starts last because it fills the widgets of the form, and a coroutine can run on without
    // suspending if its result is ready.
    _load();
}

// The header owns the buttons, but the page is the context of their handlers, so a click does
// nothing once the page is gone even if the header remains.
QList<QWidget *> AgentPluginEditorPage::headerActions(QWidget *header)
{
    QToolButton *folder = headerButton(QStringLiteral("openFolder"), LineIcon::Folder,
                                       S::pick("打开源码目录", "Open source directory"), header);
    connect(folder, &QToolButton::clicked, this, [this] { _openDirectory(); });
    QToolButton *history =
        headerButton(QStringLiteral("versions"), LineIcon::History, S::pick("历史版本", "Versions"), header);
    connect(history, &QToolButton::clicked, this, [this] { _rollback(); });
    return {folder, history};
}

QWidget *AgentPluginEditorPage::_buildForm()
{
    auto *form = new QWidget(this);
    // Sets _body and _column, which lineField and _sourceEditor append to; neither works before
    // this line.
    _body = fillWithScrollingPage(form, &_column);
    QVBoxLayout *column = _column;

    // Appends the caption and the field at once, so the order of the calls is the order on screen.
    auto lineField = [this, column](const QString &name, const QString &label) {
        column->addWidget(dimText(label, _body));
        auto *field = new QLineEdit(_body);
        field->setObjectName(name);
        field->setStyleSheet(QStringLiteral("QLineEdit { ") + kFieldStyle + QStringLiteral(" }"));
        column->addWidget(field);
        return field;
    };
    _title = lineField(QStringLiteral("pluginTitle"), S::pick("名称", "Title"));
    _abstract = lineField(QStringLiteral("pluginAbstract"), S::pick("简介", "Summary"));

    column->addWidget(heading(S::pick("声明的权限", "Declared permissions"), _body));
    auto *boxes = new QHBoxLayout;
    for (const QString &word : AgentPluginStore::permissionWords()) {
        // The caption is the permission word itself, untranslated, because _fill finds the boxes
        // to tick by comparing their text.
        auto *box = new QCheckBox(word, _body);
        box->setObjectName(QStringLiteral("permission_") + word);
        // The set keeps the order of ticking; the store sorts it.
        connect(box, &QCheckBox::toggled, this, [this, word](bool on) {
            // Removing first keeps a word from appearing twice. With [a, b], unticking and ticking
            // a again gives [b, a].
            _permissions.removeAll(word);
            if (on)
                _permissions.append(word);
        });
        _permissionBoxes << box;
        boxes->addWidget(box);
    }
    boxes->addStretch(1);
    column->addLayout(boxes);

    _display = _sourceEditor(QStringLiteral("display"), QStringLiteral("display.html"));
    _panel = _sourceEditor(QStringLiteral("panel"), QStringLiteral("panel.html"));
    _remote = _sourceEditor(QStringLiteral("remote"), QStringLiteral("remote.html"));
    _data = _sourceEditor(QStringLiteral("data"), QStringLiteral("DATA (JSON)"), 4);

    _hash = new QLabel(_body);
    _hash->setObjectName(QStringLiteral("versionHash"));
    _hash->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _hash->setWordWrap(true);
    _hash->setStyleSheet(QStringLiteral("font-size: 11px; color: rgba(255,255,255,0.6);"));
    column->addWidget(_hash);

    auto *buttons = new QHBoxLayout;
    auto button = [this, buttons](const QString &name, const QString &text) {
        auto *b = new QPushButton(text, _body);
        b->setObjectName(name);
        buttons->addWidget(b);
        return b;
    };
    _saveButton = button(QStringLiteral("save"), S::pick("保存", "Save"));
    // Both save buttons run the same coroutine; the flag tells the store whether to mark the saved
    // version as reviewed.
    connect(_saveButton, &QPushButton::clicked, this, [this] { _save(false); });
    _reviewButton = button(QStringLiteral("saveReviewed"), S::pick("保存并确认已审查", "Save and mark reviewed"));
    connect(_reviewButton, &QPushButton::clicked, this, [this] { _save(true); });
    _previewButton = button(QStringLiteral("preview"), S::pick("本地预览", "Local preview"));
    connect(_previewButton, &QPushButton::clicked, this, [this] { _preview(); });
    _syncButton = button(QStringLiteral("sync"), S::pick("同步到我的账号", "Sync to my account"));
    connect(_syncButton, &QPushButton::clicked, this, [this] { _sync(); });
    buttons->addStretch(1);
    column->addLayout(buttons);

    column->addWidget(dimText(S::pick("同步只保存为账号私有插件，不提交官方市场审核。源码变化后必须重新审查。",
                                      "Sync saves a private account plugin and does not submit it to the official "
                                      "marketplace. Source changes require another review."),
                              _body));
    column->addStretch(1);
    // With no record object loaded, reviewed() is false, so Sync starts disabled.
    _updateButtons();
    return form;
}

// Appends to _column, so the order of the calls in _buildForm sets the order of the editors. The
// object name is field with a source_ prefix.
QPlainTextEdit *AgentPluginEditorPage::_sourceEditor(const QString &field, const QString &label, int lines)
{
    _column->addWidget(dimText(label, _body));
    auto *editor = new QPlainTextEdit(_body);
    editor->setObjectName(QStringLiteral("source_") + field);
    editor->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    editor->setLineWrapMode(QPlainTextEdit::NoWrap);
    editor->setStyleSheet(QStringLiteral("QPlainTextEdit { ") + kFieldStyle + QStringLiteral(" }"));
    // Needs the font set above, since the height comes from its line spacing: 4 lines at a spacing
    // of 17 give 4 * 17 + 18 = 86 pixels. Longer text scrolls inside the editor.
    editor->setFixedHeight(editor->fontMetrics().lineSpacing() * lines + 18);
    _column->addWidget(editor);
    return editor;
}

// Compares two hashes of the stored record, so unsaved typing does not change the answer. The test
// for an empty hash matters: without it, a record lacking both hashes would count as reviewed.
bool AgentPluginEditorPage::reviewed() const
{
    return _record.is_object() && !member(_record, "versionHash").isEmpty()
           && member(_record, "reviewedHash") == member(_record, "versionHash");
}

// Derives each state afresh from _busy, _previewing and _record. A running preview blocks only
// another preview, while a running action blocks all four buttons.
void AgentPluginEditorPage::_updateButtons()
{
    _saveButton->setEnabled(!_busy);
    _reviewButton->setEnabled(!_busy);
    _previewButton->setEnabled(!_busy && !_previewing);
    _syncButton->setEnabled(!_busy && reviewed());
    _hash->setText(QStringLiteral("SHA-256: ") + member(_record, "versionHash"));
}

void AgentPluginEditorPage::_fill(const Json &record)
{
    _title->setText(member(record, "title"));
    _abstract->setText(member(record, "abstract"));
    _display->setPlainText(member(record, "display"));
    _panel->setPlainText(member(record, "panel"));
    _remote->setPlainText(member(record, "remote"));
    _data->setPlainText(member(record, "data"));
    // The list comes from the record and not from the boxes, so a permission without a box is kept
    // and goes back to the store on the next save.
    _permissions.clear();
    if (const Json *list = jsonMember(record, "permissions"); list && list->is_array())
        for (const Json &permission : *list)
            _permissions << textForm(permission);
    for (QCheckBox *box : std::as_const(_permissionBoxes)) {
        // Without this, ticking a box would run its handler, which moves the word to the end and
        // so changes the loaded order.
        const QSignalBlocker quiet(box);
        box->setChecked(_permissions.contains(box->text()));
    }
}

// Also runs after a rollback, where it replaces the typed text with the restored version.
QCoro::Task<> AgentPluginEditorPage::_load()
{
    QPointer<AgentPluginEditorPage> self(this);
    const QString name = _name;
    Json record;
    try {
        record = co_await _store->read(name);
    } catch (...) {
        // A plugin removed meanwhile: the page stays on its progress indicator.
        co_return;
    }
    if (!self || !record.is_object())
        co_return;
    // Has to come before the move below, which empties record.
    _fill(record);
    _record = std::move(record);
    _stack->setCurrentIndex(1);
    // Follows the assignment of _record, on which the hash text and the Sync state depend.
    _updateButtons();
    emit loaded();
}

// Collects the current field values as one update. Data is sent as the typed text, not as parsed
// JSON.
Json AgentPluginEditorPage::_changes() const
{
    Json permissions = Json::array();
    for (const QString &permission : _permissions)
        permissions.push_back(permission.toStdString());
    // expectedHash names the stored version these edits started from; it is not computed from the
    // fields.
    return Json{{"expectedHash", member(_record, "versionHash").toStdString()},
                {"title", _title->text().toStdString()},
                {"abstract", _abstract->text().toStdString()},
                {"display", _display->toPlainText().toStdString()},
                {"panel", _panel->toPlainText().toStdString()},
                {"remote", _remote->toPlainText().toStdString()},
                {"data", _data->toPlainText().toStdString()},
                {"permissions", std::move(permissions)}};
}

// Runs one action under the busy flag and reports how it ended. Both parameters are taken by
// value, so they live in the coroutine's frame through the wait.
QCoro::Task<> AgentPluginEditorPage::_run(std::function<QCoro::Task<>()> action, QString successText)
{
    // A second request is dropped, not queued, and gives no message or finished signal.
    if (_busy)
        co_return;
    QPointer<AgentPluginEditorPage> self(this);
    _busy = true;
    _updateButtons();
    QString message = successText;
    try {
        co_await action();
    } catch (...) {
        // A failure replaces the success text, so the user sees exactly one message. The exception
        // stops here and does not reach the click handler.
        message = failureText(std::current_exception());
    }
    // The action has run to its end even if the page closed meanwhile; only the report is skipped.
    if (!self)
        co_return;
    _actions.showMessage(message, kMessageMs);
    // Cleared before finished is emitted, so that a listener can start the next action at once.
    _busy = false;
    _updateButtons();
    emit finished();
}

// The actions below are member coroutines handed to _run by plain lambdas, and every value of an
// awaited call is a named local: the compiler mishandles temporaries inside co_await expressions.
QCoro::Task<> AgentPluginEditorPage::_save(bool review)
{
    const QString success = review ? S::pick("当前版本已标记为已审查", "Current version reviewed")
                                   : S::pick("已保存，请重新审查", "Saved; review required");
    // The lambda merely creates the member's task; review is copied into that coroutine's own
    // frame.
    std::function<QCoro::Task<>()> action = [this, review] { return _saveAction(review); };
    co_await _run(std::move(action), success);
}

QCoro::Task<> AgentPluginEditorPage::_saveAction(bool review)
{
    QPointer<AgentPluginEditorPage> self(this);
    // A snapshot taken before the wait: text typed while the store is working is not part of this
    // save.
    const Json changes = _changes();
    // Throws before the store is called, so bad data leaves the stored plugin unchanged.
    checkData(qstr(changes["data"]));
    const QString name = _name;
    Json saved = co_await _store->update(name, changes, review);
    // The fields keep what the user typed; the record is the one now stored.
    if (self)
        _record = std::move(saved);
}

QCoro::Task<> AgentPluginEditorPage::_sync()
{
    // Before a record has loaded there is nothing to upload, and the call ends without a message.
    if (!_record.is_object())
        co_return;
    const QString success = S::pick("已同步到账号的自定义插件", "Synced to your custom plugins");
    std::function<QCoro::Task<>()> action = [this] { return _syncAction(); };
    co_await _run(std::move(action), success);
}

QCoro::Task<> AgentPluginEditorPage::_syncAction()
{
    QPointer<AgentPluginEditorPage> self(this);
    // Uploads the stored record, not the fields, so unsaved edits stay local. The copy also fixes
    // which version is meant, whatever happens to _record during the upload.
    const Json uploaded = _record;
    // Store and name are copied because they are used after the upload, when the page may be gone.
    // The sync is then still recorded.
    AgentPluginStore *store = _store;
    const QString name = _name;
    const Json result = co_await _actions.sync(uploaded);
    // Fields missing from the reply become 0 or an empty string and are passed on as such.
    const qint64 cloudId = intMember(result, "cloudId");
    const QString cloudSlug = member(result, "cloudSlug");
    const qint64 cloudVersion = intMember(result, "cloudVersion");
    // Taken from the uploaded copy, so the mark belongs to the version that was sent.
    const QString versionHash = member(uploaded, "versionHash");
    Json synced = co_await store->markSynced(name, cloudId, cloudSlug, cloudVersion, versionHash);
    if (self)
        _record = std::move(synced);
}

// Fetches the versions, lets the user pick one and hands the restore to _run. Cancelling ends it
// without a message.
QCoro::Task<> AgentPluginEditorPage::_rollback()
{
    QPointer<AgentPluginEditorPage> self(this);
    AgentPluginStore *store = _store;
    const QString name = _name;
    Json versions = Json::array();
    try {
        versions = co_await store->versions(name);
    } catch (...) {
        if (self)
            _actions.showMessage(failureText(std::current_exception()), kMessageMs);
        co_return;
    }
    if (!self)
        co_return;
    // Lives in this coroutine's frame, which stays in place while the dialog is open, so the
    // dialog can write to it through the pointer.
    QString chosen;
    QDialog *dialog = _versionsDialog(versions, &chosen);
    // Returns at once, unlike exec; the wait below suspends this coroutine without a nested event
    // loop.
    dialog->open();
    SignalWait closed(-1);
    // Accepting and rejecting both emit finished. Closing the page deletes the dialog without that
    // signal, so destroyed is needed to wake the coroutine in that case.
    closed.on(dialog, &QDialog::finished, 1).on(dialog, &QObject::destroyed, 2);
    co_await std::move(closed);
    // The page (and the dialog with it) may be gone; only then is the dialog not ours to delete.
    if (!self)
        co_return;
    // Deletion is deferred because the coroutine may be resumed from inside the dialog's own
    // finished signal.
    dialog->deleteLater();
    if (chosen.isEmpty())
        co_return;
    const QString success = S::pick("已恢复为新版本，请重新审查", "Restored as a new version; review required");
    std::function<QCoro::Task<>()> action = [this, chosen] { return _restoreAction(chosen); };
    co_await _run(std::move(action), success);
}

// Builds the dialog but does not open it. The chosen pointer has to stay valid until the dialog
// has finished; it is written only when a version is tapped.
QDialog *AgentPluginEditorPage::_versionsDialog(const Json &versions, QString *chosen)
{
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("versionsDialog"));
    dialog->setWindowTitle(S::pick("恢复历史版本", "Restore version"));
    dialog->setMinimumWidth(420);
    auto *column = new QVBoxLayout(dialog);
    column->addWidget(heading(S::pick("恢复历史版本", "Restore version"), dialog));
    int index = 0;
    for (const Json &version : versions) {
        const QString hash = member(version, "versionHash");
        auto *option = new Tappable(
            [dialog, hash, chosen] {
                *chosen = hash;
                // Comes after the assignment because accept emits finished, which can resume
                // _rollback and make it read the choice.
                dialog->accept();
            },
            dialog);
        option->setObjectName(QStringLiteral("version_%1").arg(index++));
        auto *line = new QVBoxLayout(option);
        line->setContentsMargins(8, 6, 8, 6);
        auto *text = new QLabel(member(version, "title") + QLatin1Char('\n') + hash, option);
        // Shows a title that contains markup literally, where automatic detection could render it
        // as rich text.
        text->setTextFormat(Qt::PlainText);
        line->addWidget(text);
        column->addWidget(option);
    }
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(S::cancel(), dialog);
    cancel->setObjectName(QStringLiteral("versionsCancel"));
    // Rejecting leaves chosen empty, which _rollback takes as a cancel.
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    buttons->addWidget(cancel);
    column->addSpacing(8);
    column->addLayout(buttons);
    return dialog;
}

QCoro::Task<> AgentPluginEditorPage::_restoreAction(QString versionHash)
{
    QPointer<AgentPluginEditorPage> self(this);
    const QString name = _name;
    co_await _store->rollback(name, versionHash);
    // Unlike a save, a restore has to replace the field texts, so the record is read again. _run
    // still waits for this, so the buttons stay disabled until the reload is over.
    if (self)
        co_await _load();
}

QCoro::Task<> AgentPluginEditorPage::_openDirectory()
{
    QPointer<AgentPluginEditorPage> self(this);
    const QString name = _name;
    QString folder;
    try {
        folder = co_await _store->directory(name);
    } catch (...) {
        if (self)
            _actions.showMessage(failureText(std::current_exception()), kMessageMs);
        co_return;
    }
    // Uses only a local value, so the folder opens even if the page has closed during the wait.
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

// Does not go through _run: its own flag leaves Save and Sync usable while a preview is running.
QCoro::Task<> AgentPluginEditorPage::_preview()
{
    if (_busy || _previewing || !_actions.preview)
        co_return;
    QPointer<AgentPluginEditorPage> self(this);
    _previewing = true;
    _updateButtons();
    const QString name = _name;
    QString failure;
    try {
        // Passes only the plugin's name, so the texts typed in the form are not handed over.
        co_await _actions.preview(name);
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    if (!self)
        co_return;
    _previewing = false;
    _updateButtons();
    // Success is silent; only a failure gives a message, while finished is emitted in both cases.
    if (!failure.isEmpty())
        _actions.showMessage(failure, kMessageMs);
    emit finished();
}
