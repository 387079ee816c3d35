/*
 * Builds a fixed row of labels once, then rewrites their texts and colours whenever RemoteUiState
 * signals a change. The captions are chosen by language in the same refresh, so they follow a
 * language switch at the next change.
 */
#include "remote/chan_pill.h"

#include "l10n/s.h"
#include "remote/remote_ui_state.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>

namespace {

QLabel *pillLabel(QWidget *parent, const QString &style)
{
    auto *label = new QLabel(parent);
    label->setStyleSheet(style);
    return label;
}

} // namespace

ChanPill::ChanPill(RemoteUiState *ui, QWidget *parent) : QWidget(parent), _ui(ui)
{
    setObjectName(QStringLiteral("chanPill"));
    // A QWidget subclass paints its style sheet background only with this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(22);
    setStyleSheet(QStringLiteral("#chanPill { background: rgba(255,255,255,0.08); border-radius: 11px; }"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(6);
    const QString dim = QStringLiteral("color: rgba(255,255,255,0.45); font-size: 11px;");
    _cloudLabel = pillLabel(this, dim);
    _cloudText = pillLabel(this, {});
    _cloudText->setObjectName(QStringLiteral("cloudText"));
    _lanLabel = pillLabel(this, dim);
    _lanText = pillLabel(this, {});
    _lanText->setObjectName(QStringLiteral("lanText"));
    auto *divider = new QFrame(this);
    divider->setFixedSize(1, 12);
    divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,0.2);"));
    row->addWidget(_cloudLabel);
    row->addWidget(_cloudText);
    row->addSpacing(4);
    row->addWidget(divider);
    row->addSpacing(4);
    row->addWidget(_lanLabel);
    row->addWidget(_lanText);
    if (_ui)
        connect(_ui, &RemoteUiState::changed, this, &ChanPill::_refresh);
    // Fills the labels with the current state, since the signal reports only later changes.
    _refresh();
}

// Reads the digits as one hex number and takes its low three bytes: "#ff8000" gives 255, 128, 0,
// and "80ff8000" gives the same. The fallback alpha 0.38 rounds to 97.
QColor ChanPill::_c(const QString &text)
{
    QString digits = text;
    digits.remove(QLatin1Char('#'));
    bool ok = false;
    const qulonglong value = digits.toULongLong(&ok, 16);
    if (!ok || digits.isEmpty())
        return QColor(255, 255, 255, int(0.38 * 255 + 0.5));
    return QColor(int((value >> 16) & 0xff), int((value >> 8) & 0xff), int(value & 0xff));
}

void ChanPill::_refresh()
{
    // The state object may be destroyed before the pill; the labels then keep what they have.
    if (!_ui)
        return;
    const auto colored = [](QLabel *label, const QString &text, const QString &colour) {
        label->setText(text);
        // HexArgb keeps the alpha, which plain name() would drop: the fallback becomes
        // "#61ffffff".
        label->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(_c(colour).name(QColor::HexArgb)));
    };
    _cloudLabel->setText(S::zh() ? QStringLiteral("云端") : QStringLiteral("Cloud"));
    _lanLabel->setText(S::zh() ? QStringLiteral("资源") : QStringLiteral("Local"));
    colored(_cloudText, _ui->cloudText, _ui->cloudColor);
    colored(_lanText, _ui->lanText, _ui->lanColor);
}
