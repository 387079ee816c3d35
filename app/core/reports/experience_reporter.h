#pragma once
// Error and experience reports to the cloud application API: one line of text with secrets, paths
// and addresses removed. Installed at start-up as the handler of uncaught errors; reporting is on
// unless the user switched it off. Reports never block: they are sent without waiting, a few a
// minute at most, and dropped when they cannot be sent.
#include <QString>
#include <qcoro/qcorotask.h>

class ExperienceReporter {
public:
    ExperienceReporter() = delete;

    static constexpr const char *kEnabledKey = "remote.experienceEnabled";
    static constexpr int kProbeTimeoutMs = 3'000;
    static constexpr int kReportTimeoutMs = 8'000;

    // Once at start-up: critical toolkit messages and uncaught exceptions are logged and reported.
    static void install();
    // An error nothing else handled: logged as "[FATAL] uncaught: " + text, reported without waiting.
    static void uncaught(const QString &error, const QString &stack = {});

    // True when the cloud accepted the report; never throws.
    static QCoro::Task<bool> report(QString summary, QString type, int code = 0);
    static bool enabled();
    static QCoro::Task<> setEnabled(bool enabled);
    static QString sanitize(const QString &text);
};
