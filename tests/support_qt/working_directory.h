// Changes the working directory for a test's lifetime: anything written relative to it stays in the
// test's home.
#pragma once

#include <QDir>
#include <QString>

namespace gp::test {

class WorkingDirectory {
public:
    explicit WorkingDirectory(const QString &path) : _before(QDir::currentPath()) { QDir::setCurrent(path); }
    ~WorkingDirectory() { QDir::setCurrent(_before); }

private:
    QString _before;
};

} // namespace gp::test
