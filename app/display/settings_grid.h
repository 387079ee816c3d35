#pragma once
// The settings grid: seven tiles in two columns, each 2.75 times as wide as high, 12 apart; a tap
// on a tile opens its page.
#include <QList>
#include <QWidget>

class MenuPanel;
class QScrollArea;

class SettingsGrid : public QWidget {
public:
    SettingsGrid(MenuPanel *panel, QWidget *parent);

    static constexpr double kTileRatio = 2.75;
    static constexpr int kSpacing = 12;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *_tiles = nullptr;
    QScrollArea *_scroll = nullptr;
    QList<QWidget *> _tileList;
};
