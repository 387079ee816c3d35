#pragma once
// What the virtual screen shows: a screenshot of the root window and a colour match that allows
// for the small shifts of scaling and colour conversion.
#include <QColor>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>

namespace gp::test {

inline QImage screenshot()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("screen.png"));
    QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), file});
    return QImage(file);
}

inline bool looksLike(QRgb pixel, QColor wanted, int tolerance = 8)
{
    return std::abs(qRed(pixel) - wanted.red()) <= tolerance && std::abs(qGreen(pixel) - wanted.green()) <= tolerance
           && std::abs(qBlue(pixel) - wanted.blue()) <= tolerance;
}

} // namespace gp::test
