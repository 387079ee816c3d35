/*
 * Finds what would keep the Console from starting. missing() checks that the program and its
 * device library exist, asks ldd which of their libraries cannot be resolved, and collects the
 * gaps; message() joins them into the text for the user. An empty list means no gap was found.
 */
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
    // If ldd cannot start or runs past 10 s, the checked file itself is returned as the gap, so a
    // failed check does not look like a complete install.
    if (!ldd.waitForFinished(10000)) {
        ldd.kill();
        // Lets the killed process end before the QProcess object is destroyed.
        ldd.waitForFinished(1000);
        return {QFileInfo(file).fileName()};
    }
    QStringList names;
    // A line "libfoo.so.1 => not found" gives "libfoo.so.1"; lines that resolve to a path do not
    // match. The multiline option makes ^ apply to each line.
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
        // A missing file is reported by its relative path and not passed to ldd.
        if (!QFileInfo(path).isFile()) {
            gaps.append(relative);
            continue;
        }
        for (const QString &name : unresolved(path)) {
            // Both files may lack the same library; it is named once.
            if (!gaps.contains(name))
                gaps.append(name);
        }
    }
    return gaps;
}

QString RuntimeCheck::message(bool chinese, const QStringList &gaps)
{
    if (chinese)
        return QStringLiteral("光帆无法启动，缺少以下文件或运行库：") + gaps.join(QStringLiteral("、"))
               + QStringLiteral("。请安装缺少的运行库或重新下载完整安装包，然后重新打开光帆。");
    return QStringLiteral("Glimmerpane cannot start: these files or libraries are missing: ")
           + gaps.join(QStringLiteral(", "))
           + QStringLiteral(". Install the missing libraries or download the full package again, then reopen "
                            "Glimmerpane.");
}
