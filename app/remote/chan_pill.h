#pragma once
// The title bar's pill with the two channel states of the screen shown in the remote detail view:
// "Cloud" and "Local", each with its state text in the colour the remote application gave.
#include <QColor>
#include <QPointer>
#include <QWidget>

class QLabel;
class RemoteUiState;

class ChanPill : public QWidget {
    Q_OBJECT
public:
    explicit ChanPill(RemoteUiState *ui, QWidget *parent = nullptr);

    // "#rrggbb", "rrggbb" or eight digits (the alpha byte ignored); anything else is dim white.
    static QColor _c(const QString &text);

private:
    void _refresh();

    QPointer<RemoteUiState> _ui;
    QLabel *_cloudLabel;
    QLabel *_cloudText;
    QLabel *_lanLabel;
    QLabel *_lanText;
};
