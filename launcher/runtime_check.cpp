#include "runtime_check.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

namespace {

// The loader's own listing of the libraries a file needs; names it cannot resolve are returned.
QStringList unresolved(const QString &file)
{
    QProcess ldd;
    ldd.setProcessChannelMode(QProcess::MergedChannels);
    ldd.start(QStringLiteral("ldd"), {file});
    if (!ldd.waitForFinished(10000)) {
        ldd.kill();
        ldd.waitForFinished(1000);
        return {QFileInfo(file).fileName()};
    }
    QStringList names;
    static const QRegularExpression notFound(QStringLiteral("^\\s*(\\S+)\\s*=>\\s*not found"),
                                             QRegularExpression::MultilineOption);
    for (auto it = notFound.globalMatch(QString::fromLocal8Bit(ldd.readAll())); it.hasNext();)
        names.append(it.next().captured(1));
    return names;
}

} // namespace

QStringList RuntimeCheck::missing(const QString &root)
{
    QStringList gaps;
    for (const QString &relative :
         {QStringLiteral("console/Console"), QStringLiteral("console/libmorvane_device.so")}) {
        const QString path = root + QLatin1Char('/') + relative;
        if (!QFileInfo(path).isFile()) {
            gaps.append(relative);
            continue;
        }
        for (const QString &name : unresolved(path)) {
            if (!gaps.contains(name))
                gaps.append(name);
        }
    }
    return gaps;
}

QString RuntimeCheck::message(bool chinese)
{
    return chinese ? QStringLiteral("安装包中的 VC++ 运行库缺失或签名无效，请重新下载官方完整安装包。")
                   : QStringLiteral(
                       "The bundled VC++ runtime is missing or untrusted. Download the official full package again.");
}
