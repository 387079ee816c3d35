// The runtime check on install trees: the staged one, one without the device library, and one whose
// device library needs a shared library that is gone.
#include "qt_test_support.h"
#include "runtime_check.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

QString stageDir()
{
    return qEnvironmentVariable("GP_BUILD_DIR") + QStringLiteral("/stage");
}

bool compileLibrary(const QString &dir, const QString &output, const QStringList &extra)
{
    QFile source(dir + QStringLiteral("/x.c"));
    if (!source.open(QIODevice::WriteOnly))
        return false;
    source.write("int gp_probe(void) { return 1; }\n");
    source.close();
    QStringList arguments{QStringLiteral("-shared"), QStringLiteral("-fPIC"), QStringLiteral("-o"), output,
                          source.fileName()};
    arguments += extra;
    return QProcess::execute(QStringLiteral("cc"), arguments) == 0;
}

TEST(RuntimeCheck, TheStagedTreeHasEverythingAndGapsAreNamed)
{
    EXPECT_EQ(RuntimeCheck::missing(stageDir()), QStringList());

    QTemporaryDir tree;
    ASSERT_TRUE(QDir().mkpath(tree.filePath(QStringLiteral("console"))));
    ASSERT_TRUE(
        QFile::copy(stageDir() + QStringLiteral("/console/Console"), tree.filePath(QStringLiteral("console/Console"))));
    EXPECT_EQ(RuntimeCheck::missing(tree.path()), QStringList{QStringLiteral("console/libmorvane_device.so")});

    // A device library linked against a library that is then removed.
    QTemporaryDir work;
    const QString gone = work.filePath(QStringLiteral("libgpgone.so"));
    ASSERT_TRUE(compileLibrary(work.path(), gone, {}));
    ASSERT_TRUE(compileLibrary(
        work.path(), tree.filePath(QStringLiteral("console/libmorvane_device.so")),
        {QStringLiteral("-L") + work.path(), QStringLiteral("-Wl,--no-as-needed"), QStringLiteral("-lgpgone")}));
    ASSERT_TRUE(QFile::remove(gone));
    EXPECT_EQ(RuntimeCheck::missing(tree.path()), QStringList{QStringLiteral("libgpgone.so")});
    EXPECT_EQ(RuntimeCheck::missing(work.filePath(QStringLiteral("nothing"))),
              (QStringList{QStringLiteral("console/Console"), QStringLiteral("console/libmorvane_device.so")}));
}

} // namespace
