/*
 * Sets the Console's look in two parts: buildAppTheme changes the style, palette and font of the
 * application, while appStyleSheet just returns text that the caller has to apply. Both carry the
 * 13 px size and the main text colour, so a change to one needs the same change in the other.
 */
#include "display/theme.h"

#include <QApplication>
#include <QFont>
#include <QPalette>

QString appStyleSheet()
{
    // Equal minimum and maximum heights pin the button's content to 30 px; the 1 px borders come
    // on top.
    return QStringLiteral(
        "QWidget { color: rgba(255,255,255,0.87); font-size: 13px; }"
        "QPushButton { font-size: 13px; padding: 0 12px; min-height: 30px; max-height: 30px; min-width: 0;"
        "  border: 1px solid rgba(255,255,255,0.24); border-radius: 4px; background: transparent; }"
        "QPushButton:hover { background: rgba(255,255,255,0.08); }"
        "QPushButton:focus { outline: none; border-color: rgba(255,255,255,0.24); }"
        "QPushButton:disabled { color: rgba(255,255,255,0.3); border-color: rgba(255,255,255,0.1); }"
        "QLabel#snack { background: rgb(42,42,42); color: white; font-size: 13px; padding: 8px 14px; border-radius: "
        "4px; }");
}

void buildAppTheme(QApplication &app)
{
    app.setStyle(QStringLiteral("Fusion"));
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0, 0, 0));
    // Alpha 222 matches the style sheet's 0.87: 0.87 × 255 = 221.85, rounded up.
    palette.setColor(QPalette::WindowText, QColor(255, 255, 255, 222));
    palette.setColor(QPalette::Base, QColor(18, 18, 18));
    palette.setColor(QPalette::AlternateBase, QColor(30, 30, 30));
    palette.setColor(QPalette::Text, QColor(255, 255, 255, 222));
    palette.setColor(QPalette::Button, QColor(30, 30, 30));
    palette.setColor(QPalette::ButtonText, QColor(255, 255, 255, 222));
    palette.setColor(QPalette::Highlight, QColor(33, 150, 243));
    palette.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    palette.setColor(QPalette::ToolTipBase, QColor(42, 42, 42));
    palette.setColor(QPalette::ToolTipText, QColor(255, 255, 255));
    app.setPalette(palette);
    // Pixel sizes: the Console's layout does not follow the system text size.
    QFont font = app.font();
    font.setPixelSize(13);
    app.setFont(font);
}
