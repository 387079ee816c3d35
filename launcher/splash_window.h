#pragma once
// The borderless splash where the Console's window will appear: a black card, the logo, the title
// and the loading text. A 15 ms timer drives the splash machine; the window closes when it has finished.
#include "splash_machine.h"

#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QWidget>

class SteadyClock final : public Clock {
public:
    SteadyClock() { _timer.start(); }
    qint64 nowMs() const override { return _timer.elapsed(); }

private:
    QElapsedTimer _timer;
};

class SplashWindow : public QWidget {
public:
    SplashWindow(SplashHost &host, const QRect &geometry, const QString &title, const QString &loading);

    // Shows the splash and starts the ticks; the application quits when the machine has finished.
    void start();

    // The logo in white: a picture with transparency keeps each pixel's alpha; an opaque one takes
    // each pixel's brightest channel as its alpha.
    static QImage whitenLogo(const QImage &picture);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _tick();

    SteadyClock _clock;
    SplashMachine _machine;
    QImage _logo;
    QString _title;
    QString _loading;
    QTimer _timer;
};
