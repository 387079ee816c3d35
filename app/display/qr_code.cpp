/*
 * Encodes a text into a square grid of modules and paints it at a fixed size. The grid is computed
 * once in the constructor, and paintEvent() only scales it, so a view keeps the text it was made
 * with.
 */
#include "display/qr_code.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <qrencode.h>

std::vector<std::vector<bool>> qrModules(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    // Version 0 lets the library choose the size. It returns null when the text is too long for a
    // code.
    QRcode *code = QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_L);
    if (!code)
        return {};
    std::vector<std::vector<bool>> rows(size_t(code->width), std::vector<bool>(size_t(code->width)));
    // A data byte also carries other flags; only its lowest bit tells dark from light.
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x)
            rows[size_t(y)][size_t(x)] = code->data[y * code->width + x] & 1;
    }
    QRcode_free(code);
    return rows;
}

QrCodeView::QrCodeView(const QString &text, int side, int frame, int cornerRadius, QWidget *parent)
    : QWidget(parent), _text(text), _side(side), _frame(frame), _radius(cornerRadius), _modules(qrModules(text))
{
    setFixedSize(side + 2 * frame, side + 2 * frame);
    setCursor(Qt::PointingHandCursor);
}

void QrCodeView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath frame;
    frame.addRoundedRect(rect(), _radius, _radius);
    painter.fillPath(frame, Qt::white);
    // A text that could not be encoded leaves just the white frame.
    if (_modules.empty())
        return;
    // Smoothing is meant for the round corners only; modules need hard edges.
    painter.setRenderHint(QPainter::Antialiasing, false);
    const double count = double(_modules.size());
    // Usually not a whole number: a side of 100 with 29 modules gives about 3.45, so the first
    // module covers 0 to 3 and the second 3 to 7.
    const double module = _side / count;
    for (size_t y = 0; y < _modules.size(); ++y) {
        for (size_t x = 0; x < _modules.size(); ++x) {
            if (!_modules[y][x])
                continue;
            // Edges from rounded positions, so neighbouring modules meet without seams.
            const int left = _frame + int(x * module + 0.5), right = _frame + int((x + 1) * module + 0.5);
            const int top = _frame + int(y * module + 0.5), bottom = _frame + int((y + 1) * module + 0.5);
            painter.fillRect(left, top, right - left, bottom - top, Qt::black);
        }
    }
}

void QrCodeView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}
