/*
 * Lays out the tiles that lead to the settings pages and sizes them by the width at hand. The
 * constructor builds the tiles from one table inside a vertical scroll area and collects them in
 * _tileList; a tap passes the tile's id to the panel. Their size is not set there but in
 * resizeEvent(), which gives the whole list one fixed size whenever the grid's width or height
 * changes.
 */
#include "display/settings_grid.h"

#include "display/line_icon.h"
#include "display/menu_panel.h"
#include "display/page_parts.h"
#include "l10n/s.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace {

constexpr int kMargin = 16;

// The subtitle keeps to one line and is cut with an ellipsis at whatever width the tile gets.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(const QString &text, QWidget *parent) : QLabel(parent), _full(text)
    {
        setToolTip(text);
        // With a minimum of 1 and an ignored width hint, a long subtitle cannot widen its tile;
        // the label takes the width the layout has left.
        setMinimumWidth(1);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        // Cut from the full text, not from the text on show, so that a wider tile brings back
        // words that a narrower one had dropped.
        setText(fontMetrics().elidedText(_full, Qt::ElideRight, width()));
    }

private:
    QString _full;
};

} // namespace

SettingsGrid::SettingsGrid(MenuPanel *panel, QWidget *parent) : QWidget(parent)
{
    struct TileSpec {
        LineIcon icon;
        QString label;
        QString subtitle;
        const char *id;
    };
    // The ids are those the settings pages are registered under; a tile with an id that has no
    // page would have nothing to open. The order here is the order on screen.
    const TileSpec tiles[] = {
        {LineIcon::Grid, S::tileLayout(), S::tileLayoutSub(), "layout"},
        {LineIcon::Rocket, S::tileStartup(), S::tileRestoreSub(), "startup"},
        {LineIcon::Remote, S::remotesTitle(), S::tileRemoteSub(), "remotes"},
        {LineIcon::Storage, S::tileCache(), S::tileCacheSub(), "cache"},
        {LineIcon::Lock, S::tilePvt(), S::tilePvtSub(), "pvt"},
        {LineIcon::Voice, S::tileSpeech(), S::tileSpeechSub(), "speech"},
        {LineIcon::Info, S::tileAbout(), S::tileAboutSub(), "about"},
    };
    setObjectName(QStringLiteral("settingsGrid"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: black; }"));
    outer->addWidget(scroll);
    _tiles = new QWidget(scroll);
    _tiles->setObjectName(QStringLiteral("tiles"));
    _tiles->setAttribute(Qt::WA_StyledBackground);
    _tiles->setStyleSheet(QStringLiteral("#tiles { background: black; }"));
    auto *grid = new QGridLayout(_tiles);
    grid->setContentsMargins(kMargin, 8, kMargin, 8);
    grid->setSpacing(kSpacing);
    int index = 0;
    for (const TileSpec &spec : tiles) {
        const QString id = QString::fromLatin1(spec.id);
        // The id is captured by value because the table is a local of the constructor and is gone
        // when a tap comes.
        auto *tile = new Tappable([panel, id] { panel->_open(id); }, _tiles);
        tile->setObjectName(QStringLiteral("tile_") + id);
        tile->setStyleSheet(QStringLiteral("#tile_%1 { background: rgb(24,24,24); border-radius: 8px; }").arg(id));
        auto *row = new QHBoxLayout(tile);
        row->setContentsMargins(14, 6, 14, 6);
        row->setSpacing(12);
        auto *icon = new QLabel(tile);
        icon->setPixmap(lineIcon(spec.icon, 24, QColor(100, 181, 246)).pixmap(24, 24));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *label = new QLabel(spec.label, tile);
        label->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold;"));
        auto *subtitle = new ElidedLabel(spec.subtitle, tile);
        subtitle->setStyleSheet(QStringLiteral("font-size: 11px; color: rgba(255,255,255,0.6);"));
        texts->addStretch(1);
        texts->addWidget(label);
        texts->addWidget(subtitle);
        texts->addStretch(1);
        row->addWidget(icon);
        row->addLayout(texts, 1);
        // Fills row by row: index 3 goes to row 1, column 1, and the last tile, index 6, stands
        // alone in row 3, column 0.
        grid->addWidget(tile, index / 2, index % 2);
        _tileList.append(tile);
        ++index;
    }
    // Keeps the rows together at the top and the columns in the middle, instead of spreading the
    // fixed-size tiles over the spare room.
    grid->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    scroll->setWidget(_tiles);
    _scroll = scroll;
}

void SettingsGrid::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The height follows the width the columns get; a layout alone would give the tiles only
    // what their texts ask for.
    // what their texts ask for. The scroll bar's room is kept free, so its coming and going does
    // not change the tiles.
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, _scroll);
    // Two margins and the gap between the columns come off before halving. A width of 400 with a
    // bar of 10 gives (400 - 10 - 32 - 12) / 2 = 173, and a height of 173 / 2.75 = 62.9, rounded
    // to 63. The lower limit of 1 keeps the size positive in a window narrower than the margins.
    const int tileWidth = qMax(1, (width() - bar - 2 * kMargin - kSpacing) / 2);
    const int tileHeight = qMax(1, int(tileWidth / kTileRatio + 0.5));
    for (QWidget *tile : _tileList)
        tile->setFixedSize(tileWidth, tileHeight);
}
