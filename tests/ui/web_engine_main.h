#pragma once
// The main of a ui test binary: the web engine linked into it must be torn down with the
// application inside main, not by exit handlers. Included once, by the binary's test file.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
