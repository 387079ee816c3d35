/*
 * Lets the user arrange screen areas on a small picture of the monitors and in a row of fields.
 * Both work on the editor's own copy of the layout, in which positions and sizes are fractions of
 * the box around all monitors; the fields show them as pixels. The selection is held by name and
 * looked up again for each use, so a rename has to update it. Edits stay in this copy until _save
 * has checked the layout and handed it to the service. Opening and closing areas, by contrast,
 * acts on the device at once.
 */
#include "display/layout_editor.h"

#include "base/failure.h"
#include "base/signal_wait.h"
#include "core/layout/area_layout.h"
#include "core/settings/app_config.h"
#include "display/console_service_view.h"
#include "display/flow_layout.h"
#include "display/menu_panel.h"
#include "display/page_parts.h"
#include "l10n/s.h"

#include <QButtonGroup>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// The smallest share of the box a drag can shrink an area to, and below it the smallest one typed
// in a field. In a box 1920 wide these are 96 and about 19 pixels.
constexpr double kDragMin = 0.05;
constexpr double kFieldMin = 0.01;
// Side of the resize handle in canvas pixels, whatever the size of the area.
constexpr int kHandle = 18;
const QColor kAmber(255, 193, 7);

// An empty pattern leaves the field without a validator. The colour field uses this, and its text
// is checked in _applyProps instead.
QLineEdit *field(const QString &pattern, int width, QWidget *parent, const char *name)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setFixedWidth(width);
    if (!pattern.isEmpty())
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(pattern), edit));
    return edit;
}

QWidget *labelled(const QString &label, QWidget *control, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    QLabel *text = dimText(label, box);
    text->setWordWrap(false);
    row->addWidget(text);
    // The control was created under the bar; it moves into the box so that label and field wrap as
    // one item.
    control->setParent(box);
    row->addWidget(control);
    return box;
}

// Empty text, a lone minus or a number too large for int gives no value, and the callers then keep
// the old one while the user is still typing.
std::optional<int> parseInt(const QString &text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

} // namespace

AreaDef LayoutEditor::Editing::toDef() const
{
    AreaDef def;
    def.name = name;
    def.x = x;
    def.y = y;
    def.w = w;
    def.h = h;
    def.layer = layer;
    def.bgColor = bgColor;
    return def;
}

// When the room is smaller than the minimum, the room wins. An area at x 0.97 has 0.03 left, so a
// drag minimum of 0.05 yields 0.03 and the area stays inside the box.
double LayoutEditor::clampRoom(double value, double lo, double hi)
{
    if (hi < lo)
        return hi;
    return std::min(std::max(value, lo), hi);
}

// Reads RRGGBB or AARRGGBB, with or without the hash. "#FFC107" becomes FFFFC107, which is opaque
// with red 255, green 193 and blue 7. Text that is not hexadecimal gives black.
QColor LayoutEditor::parseColor(const QString &text)
{
    QString hex = text;
    const qsizetype hash = hex.indexOf(QLatin1Char('#'));
    if (hash >= 0)
        hex.remove(hash, 1);
    if (hex.size() == 6)
        hex.prepend(QStringLiteral("FF"));
    bool ok = false;
    const quint64 value = hex.toULongLong(&ok, 16);
    if (!ok || hex.isEmpty())
        return QColor(0, 0, 0);
    // Alpha sits in the top byte but is the last argument of QColor.
    return QColor(int((value >> 16) & 0xFF), int((value >> 8) & 0xFF), int(value & 0xFF), int((value >> 24) & 0xFF));
}

LayoutEditor::LayoutEditor(AppConfig *config, ConsoleServiceView *service, MenuPanel *panel, QWidget *parent)
    : QWidget(parent), _config(config), _service(service), _panel(panel)
{
    setObjectName(QStringLiteral("layoutEditor"));
    // The values are listed in the field order of Editing. Copying them here keeps the stored
    // layout untouched until a save.
    for (const AreaDef &def : _config->layout.areas)
        _areas.append({def.name, def.x, def.y, def.w, def.h, def.layer, def.bgColor});
    _defaultName = _config->layout.defaultArea;

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 0, 16, 8);
    column->setSpacing(6);
    auto *title = new QLabel(S::edTitle(), this);
    title->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: bold;"));
    column->addWidget(title);
    column->addWidget(dimText(S::edHint(), this));
    _canvas = new EditorCanvas(this, _service, this);
    column->addWidget(_canvas, 1);
    column->addWidget(_buildPropBar());
    _errorLabel = new QLabel(this);
    _errorLabel->setObjectName(QStringLiteral("editorError"));
    _errorLabel->setWordWrap(true);
    _errorLabel->setStyleSheet(QStringLiteral("color: #E57373; font-size: 12px;"));
    _errorLabel->hide();
    column->addWidget(_errorLabel);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto button = [this, buttons](const QString &text, const char *name, std::function<void()> action) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        connect(b, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
        buttons->addWidget(b);
        return b;
    };
    QPointer<LayoutEditor> self(this);
    // Open and close all are not waited for; what they do shows through the service's notifications.
    const auto report = [self](QCoro::Task<> task) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (const std::exception &error) {
            if (self)
                self->_panel->showMessage(QString::fromUtf8(error.what()), 2000);
        }
    };
    button(S::edAdd(), "edAdd", [this] { _addArea(); });
    _removeButton = button(S::edRemove(), "edRemove", [this] { _removeSelected(); });
    button(S::edOpenAll(), "edOpenAll", [this, report] { report(_service->openAllAreas()); });
    button(S::edCloseAll(), "edCloseAll", [this, report] { report(_service->closeAllAreas()); });
    buttons->addStretch(1);
    _saveButton = button(S::edSave(), "edSave", [this] { _save(); });
    _saveButton->setStyleSheet(QStringLiteral("QPushButton { background: rgb(33,150,243); border: none; }"
                                              "QPushButton:disabled { background: rgba(33,150,243,0.4); }"));
    column->addLayout(buttons);

    // Whether an area is open is asked for while painting, so a repaint is all a change in the
    // service needs.
    connect(_service, &ConsoleServiceView::changed, _canvas, qOverload<>(&QWidget::update));
    if (!_areas.isEmpty())
        _select(_areas.first().name);
    // _select already does this when there are areas; the call is needed for an empty list, to
    // show the hint and disable removal.
    _refreshProps();
    // Runs once control is back in the event loop. Until then the box keeps its starting value.
    QTimer::singleShot(0, this, [this] { _loadDisplays(); });
}

QWidget *LayoutEditor::_buildPropBar()
{
    _propBar = new QStackedWidget(this);
    _propBar->setObjectName(QStringLiteral("propBar"));
    auto *none = dimText(S::edNoSelection(), _propBar);
    none->setObjectName(QStringLiteral("edNoSelection"));
    auto *bar = new QWidget(_propBar);
    auto *flow = new FlowLayout(bar, 8);
    _nameCtrl = field(QStringLiteral("[a-zA-Z0-9]*"), 90, bar, "edNameField");
    _xCtrl = field(QStringLiteral("[0-9]*"), 52, bar, "edX");
    _yCtrl = field(QStringLiteral("[0-9]*"), 52, bar, "edY");
    _wCtrl = field(QStringLiteral("[0-9]*"), 52, bar, "edW");
    _hCtrl = field(QStringLiteral("[0-9]*"), 52, bar, "edH");
    // Layers may be negative; the coordinate fields accept digits only.
    _layerCtrl = field(QStringLiteral("-?[0-9]*"), 44, bar, "edLayer");
    _bgColorCtrl = field(QString(), 90, bar, "edColor");
    _bgColorCtrl->setPlaceholderText(QStringLiteral("#000000"));
    _swatch = new QLabel(bar);
    _swatch->setObjectName(QStringLiteral("edSwatch"));
    _swatch->setFixedSize(24, 24);
    _defaultButton = new QPushButton(bar);
    _defaultButton->setObjectName(QStringLiteral("edDefault"));
    flow->addWidget(labelled(S::edName(), _nameCtrl, bar));
    const char *coordLabels[] = {"左", "上", "宽", "高"};
    QLineEdit *coords[] = {_xCtrl, _yCtrl, _wCtrl, _hCtrl};
    for (int i = 0; i < 4; ++i) {
        flow->addWidget(labelled(QString::fromUtf8(coordLabels[i]), coords[i], bar));
        // textChanged also fires when the program fills the fields, so _applyCoords relies on
        // _syncing to tell that from typing.
        connect(coords[i], &QLineEdit::textChanged, this, [this] { _applyCoords(); });
    }
    flow->addWidget(labelled(QStringLiteral("layer"), _layerCtrl, bar));
    flow->addWidget(labelled(S::edBgColor(), _bgColorCtrl, bar));
    flow->addWidget(_swatch);
    flow->addWidget(_defaultButton);
    // textEdited fires for typing only, so filling these fields in _select does not run
    // _applyProps.
    for (QLineEdit *props : {_nameCtrl, _layerCtrl, _bgColorCtrl})
        connect(props, &QLineEdit::textEdited, this, [this] { _applyProps(); });
    connect(_defaultButton, &QPushButton::clicked, this, [this] {
        if (Editing *area = _sel()) {
            _defaultName = area->name;
            _refreshProps();
        }
    });
    // _refreshProps picks the page by index: 0 for the hint, 1 for the fields.
    _propBar->addWidget(none);
    _propBar->addWidget(bar);
    return _propBar;
}

// The pointer leads into _areas and must not be kept across adding or removing an area. It is null
// when nothing is selected or the name is no longer in the list.
LayoutEditor::Editing *LayoutEditor::_sel()
{
    if (!_selected)
        return nullptr;
    for (Editing &area : _areas) {
        if (area.name == *_selected)
            return &area;
    }
    return nullptr;
}

void LayoutEditor::_loadDisplays()
{
    QList<QRectF> rects;
    try {
        for (QScreen *screen : QGuiApplication::screens()) {
            const QRect g = screen->geometry();
            const double ratio = screen->devicePixelRatio();
            // Qt reports sizes in device independent units; the ratio turns them into pixels. A
            // width of 1920 at ratio 1.5 becomes 2880.
            rects.append(QRectF(g.x() * ratio, g.y() * ratio, g.width() * ratio, g.height() * ratio));
        }
    } catch (...) {
        // What was read before the failure is used.
    }
    // With no screen to read, the previous box and monitors stay in use.
    if (rects.isEmpty())
        return;
    _monitors = rects;
    // Finds the rectangle around all screens. Two of 1920 by 1080, one starting at -1920 and one
    // at 0, give a box at -1920 that is 3840 wide and 1080 high.
    double left = rects[0].left(), top = rects[0].top(), right = rects[0].right(), bottom = rects[0].bottom();
    for (const QRectF &r : rects) {
        left = std::min(left, r.left());
        top = std::min(top, r.top());
        right = std::max(right, r.left() + r.width());
        bottom = std::max(bottom, r.top() + r.height());
    }
    _box = {left, top, right - left, bottom - top};
    // The fractions stay as they are, but their pixel values depend on the box that was just
    // replaced.
    _syncCoordCtrls();
    _canvas->updateGeometry();
    _canvas->update();
}

void LayoutEditor::_select(const QString &name)
{
    _selected = name;
    if (Editing *area = _sel()) {
        _syncing = true;
        _nameCtrl->setText(area->name);
        _layerCtrl->setText(QString::number(area->layer));
        _bgColorCtrl->setText(area->bgColor);
        _syncing = false;
    }
    _syncCoordCtrls();
    _refreshProps();
}

void LayoutEditor::_syncCoordCtrls()
{
    const Editing *area = _sel();
    if (!area)
        return;
    // Without this flag the first setText would run _applyCoords while the other fields still held
    // old numbers, and would write those into the area. In a box 1920 wide, a width of 0.4 shows
    // as 768.
    _syncing = true;
    _xCtrl->setText(QString::number(roundToInt(area->x * _box.width)));
    _yCtrl->setText(QString::number(roundToInt(area->y * _box.height)));
    _wCtrl->setText(QString::number(roundToInt(area->w * _box.width)));
    _hCtrl->setText(QString::number(roundToInt(area->h * _box.height)));
    _syncing = false;
}

// Turns the typed pixels back into fractions, field by field, skipping those that hold no number.
// Position is limited by the current size, and size then by the new position. In a box 1920 wide,
// 1500 typed as x for an area 0.4 wide is 0.78, which is cut to 0.6.
void LayoutEditor::_applyCoords()
{
    Editing *area = _sel();
    if (_syncing || !area)
        return;
    const std::optional<int> px = parseInt(_xCtrl->text()), py = parseInt(_yCtrl->text());
    const std::optional<int> pw = parseInt(_wCtrl->text()), ph = parseInt(_hCtrl->text());
    if (px)
        area->x = clampRoom(*px / _box.width, 0.0, 1 - area->w);
    if (py)
        area->y = clampRoom(*py / _box.height, 0.0, 1 - area->h);
    // A zero size is passed over, as it may be the start of a longer entry.
    if (pw && *pw > 0)
        area->w = clampRoom(*pw / _box.width, kFieldMin, 1 - area->x);
    if (ph && *ph > 0)
        area->h = clampRoom(*ph / _box.height, kFieldMin, 1 - area->y);
    // The fields are not rewritten here, so the typed text stays even when the stored value was
    // limited.
    _canvas->update();
}

// Runs for each edit of the name, layer or colour, and once more at the start of _save, which
// reads the outcome from _error. A refused name returns early: the area keeps its old name, and
// layer and colour are not taken over.
void LayoutEditor::_applyProps()
{
    Editing *area = _sel();
    if (!area)
        return;
    const QString name = _nameCtrl->text().trimmed();
    if (name != area->name) {
        if (!AreaLayout::isValidName(name)) {
            _setError(S::edErrInvalidName());
            return;
        }
        // The area itself cannot match, because the new name already differs from its own.
        for (const Editing &other : std::as_const(_areas)) {
            if (other.name == name) {
                _setError(S::edErrDup() + QStringLiteral(": ") + name);
                return;
            }
        }
        // The default and the selection are held by name, so both follow the rename; otherwise
        // they would point to an area that no longer exists.
        if (_defaultName == area->name)
            _defaultName = name;
        area->name = name;
        _selected = name;
    }
    if (const std::optional<int> layer = parseInt(_layerCtrl->text()))
        area->layer = *layer;
    // Six or eight digits after the hash are accepted. Anything else, such as a colour half typed,
    // leaves the last good one without an error.
    static const QRegularExpression colour(QStringLiteral("^#([0-9a-fA-F]{6}|[0-9a-fA-F]{8})$"));
    const QString bg = _bgColorCtrl->text().trimmed();
    if (colour.match(bg).hasMatch())
        area->bgColor = bg;
    _setError(QString());
    _refreshProps();
}

void LayoutEditor::_addArea()
{
    // A throwaway layout that carries just the names, so that allocateName can choose one with the
    // areas of this copy in view.
    AreaLayout names;
    for (const Editing &area : std::as_const(_areas)) {
        AreaDef def;
        def.name = area.name;
        names.areas.append(def);
    }
    Editing added;
    added.name = names.allocateName();
    added.x = added.y = 0.05;
    added.w = added.h = 0.4;
    _areas.append(added);
    _select(added.name);
}

void LayoutEditor::_removeSelected()
{
    if (!_selected)
        return;
    // A layout keeps at least one area. _refreshProps also disables the button in that case.
    if (_areas.size() <= 1) {
        _setError(S::edErrLastArea());
        return;
    }
    const QString name = *_selected;
    _areas.removeIf([&](const Editing &area) { return area.name == name; });
    // With the default gone, the next save asks for a new one through _pickDefault.
    if (_defaultName == name)
        _defaultName.reset();
    _setError(QString());
    if (_areas.isEmpty())
        _selected.reset();
    else
        _select(_areas.first().name);
    _refreshProps();
}

// The delta is in canvas pixels and is divided by the drawn size of the box: 20 pixels on a box
// drawn 400 wide move the area by 0.05. The upper limit of 1 minus the size keeps the far edge
// inside.
void LayoutEditor::_moveBy(const QString &name, QPointF delta, QSizeF canvas)
{
    for (Editing &area : _areas) {
        if (area.name != name)
            continue;
        area.x = clampRoom(area.x + delta.x() / canvas.width(), 0.0, 1 - area.w);
        area.y = clampRoom(area.y + delta.y() / canvas.height(), 0.0, 1 - area.h);
    }
    _syncCoordCtrls();
    _canvas->update();
}

// The top left corner stays in place and the size follows the pointer, down to kDragMin and up to
// the edge of the box.
void LayoutEditor::_resizeBy(const QString &name, QPointF delta, QSizeF canvas)
{
    for (Editing &area : _areas) {
        if (area.name != name)
            continue;
        area.w = clampRoom(area.w + delta.x() / canvas.width(), kDragMin, 1 - area.x);
        area.h = clampRoom(area.h + delta.y() / canvas.height(), kDragMin, 1 - area.y);
    }
    _syncCoordCtrls();
    _canvas->update();
}

void LayoutEditor::_toggleOpen(const QString &name)
{
    // The device knows the saved areas only: one that exists in this copy alone is not sent.
    if (!_config->layout.contains(name)) {
        _panel->showMessage(S::zh() ? QStringLiteral("请先保存布局，再打开此区域")
                                    : QStringLiteral("Save the layout before opening this area"),
                            2000);
        return;
    }
    QPointer<LayoutEditor> self(this);
    // The guard and the task are passed as arguments because a coroutine copies its parameters
    // into its frame, whereas captures would vanish with this temporary lambda. The task is not
    // waited for, and the editor may be gone by the time a failure arrives.
    [](QPointer<LayoutEditor> self, QCoro::Task<> task) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (const std::exception &error) {
            if (self)
                self->_panel->showMessage(QString::fromUtf8(error.what()), 2000);
        }
    }(self, _service->isAreaOpen(name) ? _service->closeArea(name) : _service->openArea(name));
}

// An empty text means no error; _save tests for exactly that before it goes on.
void LayoutEditor::_setError(const QString &error)
{
    _error = error;
    _errorLabel->setText(error);
    _errorLabel->setVisible(!error.isEmpty());
}

void LayoutEditor::_refreshProps()
{
    const Editing *area = _sel();
    _propBar->setCurrentIndex(area ? 1 : 0);
    // Removal needs a selection and a second area that would remain.
    _removeButton->setEnabled(area && _areas.size() > 1);
    if (area) {
        const bool isDefault = _defaultName == area->name;
        _defaultButton->setText((isDefault ? QStringLiteral("★ ") : QStringLiteral("☆ "))
                                + (isDefault ? S::edIsDefault() : S::edSetDefault()));
        // The default can be moved to another area but not switched off here.
        _defaultButton->setEnabled(!isDefault);
        _swatch->setStyleSheet(QStringLiteral("background: %1; border: 1px solid rgba(255,255,255,0.3);")
                                   .arg(colorCss(parseColor(area->bgColor))));
    }
    _canvas->update();
}

// Asks which area should be the default and gives its name, or nothing when the dialog is
// cancelled, closed or destroyed.
QCoro::Task<std::optional<QString>> LayoutEditor::_pickDefault()
{
    // The dialog deletes itself on closing, and goes with the editor as its child, so it is held
    // by a guarded pointer.
    QPointer<QDialog> dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("edDefaultDialog"));
    dialog->setWindowTitle(S::edDefaultPromptTitle());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto *column = new QVBoxLayout(dialog);
    auto *title = new QLabel(S::edDefaultPromptTitle(), dialog);
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    column->addWidget(title);
    column->addWidget(new QLabel(S::edDefaultPromptBody(), dialog));
    auto *group = new QButtonGroup(dialog);
    for (const Editing &area : std::as_const(_areas)) {
        // The button's text is read back as the chosen name, so it must be the bare name.
        auto *choice = new QRadioButton(area.name, dialog);
        choice->setObjectName(QStringLiteral("choice_") + area.name);
        group->addButton(choice);
        column->addWidget(choice);
    }
    // Preselecting the first area means that the save button finds a choice.
    if (!group->buttons().isEmpty())
        group->buttons().first()->setChecked(true);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(S::cancel(), dialog);
    cancel->setObjectName(QStringLiteral("edDefaultCancel"));
    auto *save = new QPushButton(S::edSave(), dialog);
    save->setObjectName(QStringLiteral("edDefaultSave"));
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    column->addLayout(buttons);
    std::optional<QString> chosen;
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // chosen lives in the coroutine's frame, which stays while the wait is pending. It has to be
    // set before accept(), since accept() emits the finished signal that ends the wait.
    connect(save, &QPushButton::clicked, dialog, [&chosen, group, dialog] {
        if (QAbstractButton *checked = group->checkedButton())
            chosen = checked->text();
        dialog->accept();
    });
    // open() returns at once, so the event loop goes on while the coroutine waits for the dialog.
    dialog->open();
    SignalWait closed(-1);
    // Waiting for destruction too ends the wait if the dialog disappears without finishing, for
    // example along with the editor.
    closed.on(dialog.data(), &QDialog::finished, 1).on(dialog.data(), &QObject::destroyed, 0);
    co_await std::move(closed);
    co_return chosen;
}

// Checks the fields, makes sure of a default area, validates the layout and hands it to the
// service. The editor may be destroyed during either wait, so after each one the guard is tested
// before any member is touched.
QCoro::Task<> LayoutEditor::_save()
{
    if (_saving)
        co_return;
    _applyProps();
    if (!_error.isEmpty())
        co_return;
    QPointer<LayoutEditor> self(this);
    // The waits let further clicks in; this flag turns a second save away until the first has
    // ended.
    _saving = true;
    _saveButton->setEnabled(false);
    QString failure;
    try {
        // A default counts only if an area of that name exists in this copy.
        const auto named = [this](const std::optional<QString> &name) {
            return name && std::any_of(_areas.begin(), _areas.end(), [&](const Editing &a) { return a.name == *name; });
        };
        bool go = true;
        if (!named(_defaultName)) {
            const std::optional<QString> chosen = co_await _pickDefault();
            if (!self)
                co_return;
            if (chosen)
                _defaultName = chosen;
            // Cancelling the choice is not a failure: nothing is sent, and the code at the end
            // makes the button usable again.
            go = chosen.has_value();
        }
        if (go) {
            AreaLayout layout;
            for (const Editing &area : std::as_const(_areas))
                layout.areas.append(area.toDef());
            layout.defaultArea = _defaultName;
            // The parsed result is dropped: the round trip is there as a check, and a FormatError
            // from it goes to the handler below before anything has been sent.
            AreaLayout::parse(layout.encode());
            co_await _service->applyLayout(layout);
            if (!self)
                co_return;
            _setError(QString());
            _panel->showMessage(S::edSaveOk(), 2000);
        }
    } catch (const FormatError &error) {
        failure = S::edErrLayout() + QStringLiteral(": ") + error.message();
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    // A failed wait arrives here as well, past the checks inside the try block.
    if (!self)
        co_return;
    _saving = false;
    _saveButton->setEnabled(true);
    if (!failure.isEmpty())
        _setError(failure);
    _refreshProps();
}

// ---- canvas ----

EditorCanvas::EditorCanvas(LayoutEditor *editor, ConsoleServiceView *service, QWidget *parent)
    : QWidget(parent), _editor(editor), _service(service)
{
    setObjectName(QStringLiteral("edCanvas"));
    setMinimumHeight(90);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// The largest rectangle with the shape of the box that fits the widget, centred. A box of 3840 by
// 1080 in a widget of 800 by 300 is drawn 800 by 225, starting at y 37.5. When the height is the
// tighter side, it sets the width instead.
QRectF EditorCanvas::boxRect() const
{
    const LayoutEditor::Box &box = _editor->box();
    const double ratio = box.width / box.height;
    double w = width(), h = w / ratio;
    if (h > height()) {
        h = height();
        w = h * ratio;
    }
    return QRectF((width() - w) / 2, (height() - h) / 2, w, h);
}

// Painting, hit testing and the handle all go through this mapping, so what is seen and what can
// be grabbed agree.
QRectF EditorCanvas::areaRect(const LayoutEditor::Editing &area) const
{
    const QRectF b = boxRect();
    return QRectF(b.x() + area.x * b.width(), b.y() + area.y * b.height(), area.w * b.width(), area.h * b.height());
}

QRectF EditorCanvas::handleRect(const LayoutEditor::Editing &area) const
{
    const QRectF r = areaRect(area);
    return QRectF(r.right() - kHandle, r.bottom() - kHandle, kHandle, kHandle);
}

// Lower layers come first and names settle ties, which makes the order definite. It is a sorted
// copy; the editor's own order does not change.
QList<LayoutEditor::Editing> EditorCanvas::_drawOrder() const
{
    QList<LayoutEditor::Editing> order = _editor->areas();
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
        return a.layer != b.layer ? a.layer < b.layer : a.name < b.name;
    });
    return order;
}

std::optional<QString> EditorCanvas::_hit(QPointF at) const
{
    const QList<LayoutEditor::Editing> order = _drawOrder();
    // Walking the drawing order backwards finds the area on top where several overlap.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (areaRect(*it).contains(at))
            return it->name;
    }
    return std::nullopt;
}

void EditorCanvas::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF b = boxRect();
    p.fillRect(b, Qt::black);
    p.setPen(QPen(QColor(255, 255, 255, 40), 1));
    p.drawRect(b.adjusted(0.5, 0.5, -0.5, -0.5));
    const LayoutEditor::Box &box = _editor->box();
    QFont small = font();
    small.setPixelSize(10);
    int number = 0;
    for (const QRectF &m : _editor->monitors()) {
        ++number;
        // Monitor positions are counted from the corner of the box, which may be negative. With
        // the box at -1920 and 3840 wide, a monitor starting at 0 is drawn from the middle.
        const QRectF r((m.left() - box.x) / box.width * b.width() + b.x(),
                       (m.top() - box.y) / box.height * b.height() + b.y(), m.width() / box.width * b.width(),
                       m.height() / box.height * b.height());
        p.setPen(QPen(QColor(255, 255, 255, 90), 1, Qt::DashLine));
        p.drawRect(r.adjusted(1, 1, -1, -1));
        p.setFont(small);
        p.setPen(QColor(255, 255, 255, 110));
        p.drawText(r.adjusted(6, 4, -4, -4), Qt::AlignLeft | Qt::AlignTop,
                   S::monitor() + QLatin1Char(' ') + QString::number(number) + QLatin1Char('\n')
                       + QStringLiteral("%1×%2  (%3, %4)")
                             .arg(qint64(m.width()))
                             .arg(qint64(m.height()))
                             .arg(qint64(m.left()))
                             .arg(qint64(m.top())));
    }
    const std::optional<QString> selected = _editor->selectedName();
    for (const LayoutEditor::Editing &area : _drawOrder()) {
        const QRectF r = areaRect(area);
        const bool open = _service->isAreaOpen(area.name);
        // A closed area is grey whatever its own colour. The fixed alpha replaces the colour's
        // own, so monitors and areas below stay visible.
        QColor fill = open ? LayoutEditor::parseColor(area.bgColor) : QColor(66, 66, 66);
        fill.setAlphaF(0.45);
        p.fillRect(r, fill);
        const bool isSelected = selected == area.name;
        p.setPen(isSelected ? QPen(kAmber, 2) : QPen(QColor(255, 255, 255, open ? 160 : 50), 1));
        p.drawRect(r.adjusted(0.5, 0.5, -0.5, -0.5));
        p.setFont(font());
        p.setPen(open ? Qt::white : QColor(255, 255, 255, 110));
        p.drawText(r, Qt::AlignCenter | Qt::TextWordWrap,
                   area.name + QStringLiteral("  L") + QString::number(area.layer)
                       + (open ? QString() : S::closedSuffix()));
        if (_editor->defaultName() == area.name) {
            p.setPen(kAmber);
            // Top right: the top left holds the monitor's name when an area covers a whole monitor.
            p.drawText(QRectF(r.right() - 19, r.y() + 1, 16, 16), Qt::AlignCenter, QStringLiteral("★"));
        }
        const QRectF handle = handleRect(area);
        p.fillRect(handle, isSelected ? kAmber : QColor(120, 120, 120));
        p.setPen(QPen(Qt::black, 1.5));
        p.drawLine(handle.topLeft() + QPointF(5, 13), handle.topLeft() + QPointF(13, 5));
        p.drawLine(handle.topLeft() + QPointF(9, 13), handle.topLeft() + QPointF(13, 9));
    }
}

// A press only notes what was hit and where; whether it becomes a click or a drag is decided by
// the move or release that follows.
void EditorCanvas::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    _dragging = _hit(event->position());
    _moved = false;
    _last = event->position();
    _resizing = false;
    if (!_dragging)
        return;
    for (const LayoutEditor::Editing &area : _editor->areas()) {
        // Move or resize is settled once, at the press, and holds for the whole gesture even when
        // the pointer leaves the handle.
        if (area.name == *_dragging)
            _resizing = handleRect(area).contains(event->position());
    }
}

void EditorCanvas::mouseMoveEvent(QMouseEvent *event)
{
    if (!_dragging || !(event->buttons() & Qt::LeftButton))
        return;
    const QPointF delta = event->position() - _last;
    // Until the pointer is 3 pixels away, _last stays at the press position. Small steps therefore
    // add up, and the first real move covers the whole distance.
    if (!_moved && delta.manhattanLength() < 3)
        return;
    // A drag selects its area first, so the fields show the one being moved.
    if (!_moved && _editor->selectedName() != _dragging)
        _editor->_select(*_dragging);
    _moved = true;
    _last = event->position();
    // The size of the drawn box, not of the widget, since the fractions refer to the box.
    const QSizeF size = boxRect().size();
    if (_resizing)
        _editor->_resizeBy(*_dragging, delta, size);
    else
        _editor->_moveBy(*_dragging, delta, size);
}

void EditorCanvas::mouseReleaseEvent(QMouseEvent *event)
{
    // Released without a drag, the press was a click and selects the area. A click beside all
    // areas leaves the selection alone.
    if (event->button() == Qt::LeftButton && _dragging && !_moved)
        _editor->_select(*_dragging);
    _dragging.reset();
}

// Qt sends this in place of the second press, and the base handler that would treat it as a press
// is not called. No drag starts, so the release after it selects nothing.
void EditorCanvas::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    if (const std::optional<QString> name = _hit(event->position()))
        _editor->_toggleOpen(*name);
}
