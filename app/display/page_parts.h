#pragma once
// Small pieces the settings pages share: a tappable area, headings and dim texts, dividers, a
// label-and-value row, a switch line and a scrolling page column.
#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>

class QScrollArea;
class QVBoxLayout;

// A widget that runs an action when tapped (pressed and released inside it).
class Tappable : public QWidget {
public:
    Tappable(std::function<void()> tap, QWidget *parent);
    void setTap(std::function<void()> tap) { _tap = std::move(tap); }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    std::function<void()> _tap;
};

// A label that runs an action when tapped.
class TapLabel : public QLabel {
public:
    TapLabel(const QString &text, std::function<void()> tap, QWidget *parent);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    std::function<void()> _tap;
};

QLabel *heading(const QString &text, QWidget *parent);
QLabel *dimText(const QString &text, QWidget *parent);
QWidget *divider(QWidget *parent);
// A dim label 72 units wide and a value.
QWidget *valueRow(const QString &label, const QString &value, QWidget *parent, const QString &valueName = {});
// A title with a dim text under it and a control at the end; tapLine (optional) runs on a tap
// anywhere on the line but the control.
QWidget *switchLine(const QString &title, const QString &sub, QWidget *control, std::function<void()> tapLine,
                    QWidget *parent);
// A scrolling page; its column is where the page puts its lines, top to bottom.
QScrollArea *scrollingPage(QWidget *parent, QVBoxLayout **column, int maxWidth = 0);
// The page filled with one scrolling page; its body (the parent for the lines) is returned.
QWidget *fillWithScrollingPage(QWidget *page, QVBoxLayout **column, int maxWidth = 0);
// A text for a button, shown as written: an "&" in it is not taken for a shortcut mark.
QString buttonText(QString text);
// "rgba(r,g,b,a)" for a style sheet.
QString colorCss(const QColor &color);
