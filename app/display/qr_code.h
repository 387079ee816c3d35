#pragma once
// A QR code drawn from libqrencode's modules: error correction L, the smallest version that fits,
// dark modules on white inside a white frame with rounded corners.
#include <QString>
#include <QWidget>

#include <vector>

// Rows of modules (true = dark); empty when the text cannot be encoded.
std::vector<std::vector<bool>> qrModules(const QString &text);

class QrCodeView : public QWidget {
    Q_OBJECT
public:
    // side: the code's own size; frame: the white border around it.
    QrCodeView(const QString &text, int side, int frame, int cornerRadius, QWidget *parent = nullptr);

    const QString &text() const { return _text; }

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString _text;
    int _side;
    int _frame;
    int _radius;
    std::vector<std::vector<bool>> _modules;
};
