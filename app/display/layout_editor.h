#pragma once
// The layout editor: a scaled picture of the monitors with one box per display area. Areas are
// moved by dragging, resized by their corner handle and edited in a property bar; a double click
// opens or closes an area's window. The page works on its own copy of the saved layout until
// "Save layout" hands it to the device service.
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <optional>

class AppConfig;
class AreaDef;
class ConsoleServiceView;
class EditorCanvas;
class MenuPanel;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

class LayoutEditor : public QWidget {
public:
    // The editor's copy of one area; x, y, w, h are fractions of the box.
    struct Editing {
        QString name;
        double x = 0, y = 0, w = 1, h = 1;
        int layer = 0;
        QString bgColor = QStringLiteral("#000000");
        AreaDef toDef() const;
    };
    struct Box {
        double x = 0, y = 0, width = 16, height = 9;
    };

    LayoutEditor(AppConfig *config, ConsoleServiceView *service, MenuPanel *panel, QWidget *parent);

    const QList<Editing> &areas() const { return _areas; }
    const QList<QRectF> &monitors() const { return _monitors; }
    const Box &box() const { return _box; }
    std::optional<QString> defaultName() const { return _defaultName; }
    std::optional<QString> selectedName() const { return _selected; }
    QString error() const { return _error; }
    EditorCanvas *canvas() const { return _canvas; }

    // Colour text ("#RRGGBB" or "#AARRGGBB") to a colour; opaque black when it does not parse.
    static QColor parseColor(const QString &text);
    // Value held to [lo, hi]; when the room left is below the lower bound (hi < lo), hi: the area
    // stays inside the box with the room there is.
    static double clampRoom(double value, double lo, double hi);

    void _select(const QString &name);
    void _addArea();
    void _removeSelected();
    void _applyProps();
    void _applyCoords();
    void _syncCoordCtrls();
    // A drag of the selected or given area by canvas pixels: moved, or resized from the handle.
    void _moveBy(const QString &name, QPointF delta, QSizeF canvas);
    void _resizeBy(const QString &name, QPointF delta, QSizeF canvas);
    void _toggleOpen(const QString &name);
    QCoro::Task<> _save();

private:
    Editing *_sel();
    QWidget *_buildPropBar();
    void _loadDisplays();
    void _refreshProps();
    void _setError(const QString &error);
    QCoro::Task<std::optional<QString>> _pickDefault();

    AppConfig *_config;
    ConsoleServiceView *_service;
    MenuPanel *_panel;
    QList<Editing> _areas;
    QList<QRectF> _monitors;
    Box _box;
    std::optional<QString> _defaultName;
    std::optional<QString> _selected;
    QString _error;
    bool _syncing = false;
    bool _saving = false;

    EditorCanvas *_canvas = nullptr;
    QStackedWidget *_propBar = nullptr;
    QLineEdit *_nameCtrl = nullptr;
    QLineEdit *_layerCtrl = nullptr;
    QLineEdit *_bgColorCtrl = nullptr;
    QLineEdit *_xCtrl = nullptr;
    QLineEdit *_yCtrl = nullptr;
    QLineEdit *_wCtrl = nullptr;
    QLineEdit *_hCtrl = nullptr;
    QLabel *_swatch = nullptr;
    QPushButton *_defaultButton = nullptr;
    QLabel *_errorLabel = nullptr;
    QPushButton *_removeButton = nullptr;
    QPushButton *_saveButton = nullptr;
};

// The scaled picture: monitor outlines and one box per area, with the gestures on them.
class EditorCanvas : public QWidget {
public:
    EditorCanvas(LayoutEditor *editor, ConsoleServiceView *service, QWidget *parent);

    // Where the box is drawn inside the widget (its proportions kept, centred).
    QRectF boxRect() const;
    // An area's box in widget coordinates.
    QRectF areaRect(const LayoutEditor::Editing &area) const;
    QRectF handleRect(const LayoutEditor::Editing &area) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    // The top-most area under the point, in drawing order reversed.
    std::optional<QString> _hit(QPointF at) const;
    QList<LayoutEditor::Editing> _drawOrder() const;

    LayoutEditor *_editor;
    ConsoleServiceView *_service;
    std::optional<QString> _dragging;
    bool _resizing = false;
    bool _moved = false;
    QPointF _last;
};
