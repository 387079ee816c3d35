#pragma once
// Before the splash: the Console's program, its device library and every shared library they need
// must be loadable. Nothing is installed and nothing is elevated; a gap is reported and the launcher
// ends with exit code 1.
#include <QString>
#include <QStringList>

class RuntimeCheck {
public:
    // What cannot be found for the install tree at root: missing program files by their path inside
    // the tree, missing shared libraries by their name. Empty when everything loads.
    static QStringList missing(const QString &root);

    // The message shown for the gaps, in the chosen language: it names what is missing.
    static QString message(bool chinese, const QStringList &gaps);
};
