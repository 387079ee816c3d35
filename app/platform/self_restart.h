#pragma once
// Starting the program again from a process that is about to end: the new process begins only once
// this one is gone, so it finds the single-instance lock free instead of handing its arguments to
// the ending one and leaving no program running.
#include <QString>
#include <QStringList>

// Starts program with arguments (never through a shell) once the calling process has ended, or after
// waitLimitMs when it does not end. False with the reason in error when nothing could be set up.
bool startAfterExit(const QString &program, const QStringList &arguments, int waitLimitMs, QString *error);
