#pragma once
// Version texts in semantic version order: "1.2.10" after "1.2.9", a release after its
// pre-releases ("1.0.0-rc.1" before "1.0.0"); build metadata after "+" is ignored.
#include <QList>
#include <QString>
#include <QStringList>

class SemanticVersion {
public:
    // Throws FormatError "Invalid semantic version: " + text for a text that is not a version.
    static SemanticVersion parse(const QString &text);
    // -1, 0 or 1: a before, equal to or after b.
    static int compare(const SemanticVersion &a, const SemanticVersion &b);

    QList<qint64> core;
    QStringList preRelease;
};
