/*
 * Puts the splash machine on screen: a timer calls _tick(), which advances the machine, logs state
 * changes and turns its results into window opacity, repaints or the end of the application.
 * paintEvent() only reads the machine's card, so timing stays out of the drawing. The logo is
 * turned white once, in the constructor.
 */
#include "splash_window.h"

#include <QCoreApplication>
#include <QPainter>

#include <algorithm>
#include <cstdio>

// _clock must stay declared before _machine, whose constructor already reads the time. The 60 s
// limit therefore runs from construction, not from start(). The machine gets the window's size, so
// its card is in widget coordinates.
SplashWindow::SplashWindow(SplashHost &host, const QRect &geometry, const QString &title, const QString &loading)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool | Qt::WindowDoesNotAcceptFocus),
      _machine(host, _clock, geometry.size()), _title(title), _loading(loading)
{
    // Lets the desktop show through around the card until the reveal has grown it.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setGeometry(geometry);
    // The picture lives in this static library: its registration is pulled in here.
    Q_INIT_RESOURCE(launcher_assets);
    // Without its picture the splash shows no logo.
    if (const QImage picture(QStringLiteral(":/launcher/splash_logo.png")); !picture.isNull())
        _logo = whitenLogo(picture);
    _timer.setInterval(int(SplashMachine::kTickMs));
    connect(&_timer, &QTimer::timeout, this, &SplashWindow::_tick);
}

QImage SplashWindow::whitenLogo(const QImage &picture)
{
    // Gives 32 bits a pixel with colours not multiplied by alpha, which the QRgb access below
    // relies on.
    QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    // Decided over the whole picture before a pixel is changed; the first pixel that is not fully
    // opaque ends the search.
    bool opaque = true;
    for (int y = 0; y < image.height() && opaque; ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width() && opaque; ++x)
            opaque = qAlpha(line[x]) == 255;
    }
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = line[x];
            // In an opaque picture, (200, 120, 40) becomes white with alpha 200 and a black
            // background becomes fully transparent.
            const int alpha = opaque ? std::max({qRed(p), qGreen(p), qBlue(p)}) : qAlpha(p);
            line[x] = qRgba(255, 255, 255, alpha);
        }
    }
    return image;
}

void SplashWindow::start()
{
    show();
    _timer.start();
}

void SplashWindow::_tick()
{
    const SplashMachine::State before = _machine.state();
    _machine.tick();
    if (_machine.state() != before)
        std::fprintf(stderr, "[LAUNCHER] splash %s\n", SplashMachine::stateName(_machine.state()));
    // Handled before any drawing: the tick that brings the fade to 0 closes the window instead of
    // setting its opacity.
    if (_machine.finished()) {
        _timer.stop();
        close();
        QCoreApplication::quit();
        return;
    }
    // The tick that enters FadeOut still has alpha 255, so the first visible step is 242 / 255, on
    // the next tick.
    if (_machine.state() == SplashMachine::State::FadeOut)
        setWindowOpacity(_machine.alpha() / 255.0);
    // Only the reveal and the fade change what is drawn.
    if (_machine.state() == SplashMachine::State::Reveal || before != _machine.state())
        update();
}

void SplashWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    // Source mode writes the transparent pixels over the old ones; with SourceOver they would
    // change nothing. The mode is switched back so that the card, logo and text blend normally.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.fillRect(_machine.card(), Qt::black);

    // Logo, title and loading text centred as one block.
    const int logoSide = 96, logoGap = 18, titleLine = 30, gap = 6, loadingLine = 22;
    // The parts add up to 172 pixels. In a height of 600 the logo starts at 214, the title at 328
    // and the loading text at 364, ending at 386 with 214 left below.
    const int block = (height() - loadingLine - gap - titleLine - logoGap - logoSide) / 2;
    if (!_logo.isNull())
        painter.drawImage(QRect((width() - logoSide) / 2, block, logoSide, logoSide), _logo);
    // Counts the logo's space even when there is no logo, so the texts keep their place.
    const int top = block + logoSide + logoGap;
    QFont font = painter.font();
    font.setPixelSize(20);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, top, width(), titleLine), Qt::AlignCenter, _title);
    font.setPixelSize(13);
    font.setBold(false);
    painter.setFont(font);
    painter.setPen(QColor(97, 97, 97));
    painter.drawText(QRect(0, top + titleLine + gap, width(), loadingLine), Qt::AlignCenter, _loading);
}
