// The placeholder window: holds an area's place, with its name, size and position, until the
// area's renderer shows itself. The Console finds it by its title "GPArea-" + area, moves, hides
// or closes it (WM_DELETE_WINDOW), or ends the process.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>

namespace {

class AreaWindow : public QWidget {
public:
    AreaWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool) {}

protected:
    // A tool window does not end the program by closing; this one does.
    void closeEvent(QCloseEvent *event) override
    {
        QWidget::closeEvent(event);
        QApplication::quit();
    }
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QString name, info;
    QList<double> rect;
    for (const QString &argument : QApplication::arguments().mid(1)) {
        if (argument.startsWith(QStringLiteral("--name=")))
            name = argument.mid(7);
        else if (argument.startsWith(QStringLiteral("--info=")))
            info = argument.mid(7);
        else if (argument.startsWith(QStringLiteral("--rect="))) {
            rect.clear();
            for (const QString &part : argument.mid(7).split(QLatin1Char(',')))
                rect.append(part.toDouble());
        }
    }

    AreaWindow window;
    window.setWindowTitle(QStringLiteral("GPArea-") + name);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(14, 14, 14));
    palette.setColor(QPalette::WindowText, QColor(170, 170, 170));
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(&window);
    auto *label = new QLabel(info, &window);
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    font.setPixelSize(24);
    label->setFont(font);
    layout->addWidget(label);

    // --rect= is top, left, width, height in device pixels.
    if (rect.size() >= 4 && rect[2] > 0 && rect[3] > 0) {
        const qreal ratio = app.devicePixelRatio() > 0 ? app.devicePixelRatio() : 1.0;
        window.setGeometry(int(std::lround(rect[1] / ratio)), int(std::lround(rect[0] / ratio)),
                           int(std::lround(rect[2] / ratio)), int(std::lround(rect[3] / ratio)));
    }
    window.show();
    return app.exec();
}
