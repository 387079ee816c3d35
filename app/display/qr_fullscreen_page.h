#pragma once
// The remote-control QR code and the control code, large enough to be scanned across a room. It
// covers the whole window, shows what it was given when it opened and closes on a tap anywhere.
#include <QString>
#include <QWidget>

class QrFullscreenPage : public QWidget {
public:
    // Covers the given window and fades in.
    QrFullscreenPage(const QString &address, const QString &controlCode, QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void _build();

    QString _address;
    QString _controlCode;
};
