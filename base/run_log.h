#pragma once
// The Console's daily log files: "dev-<day>.log" gets every line, "renderer-<day>.log" only the
// lines written with write(). Logging never fails its caller; a line that cannot be written is lost.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

class RunLog {
public:
    RunLog() = delete;

    // Chooses and creates the log folder ("logs" beside the program when writable, else in the
    // application support folder), deletes expired files, writes the buffered boot marks.
    static void init();
    // Application log, then developer log.
    static void write(const QString &text);
    // Developer log only.
    static void writeDev(const QString &text);
    // A log line's text: at most maxChars of its head, then its full size; shorter text as it stands.
    static constexpr qsizetype kLineChars = 2048;
    static QString clipped(const QString &text, qsizetype maxChars = kLineChars);

    // "[BOOT] <label> +<ms>ms", counted from the first mark; buffered until init() found a folder.
    static void bootMark(const QString &label);

    // The chosen folder, empty before init().
    static QString folder();
    // Forgets the folder, the day, the boot base and the buffered marks (a fresh process, for tests).
    static void reset();

    static QString _dayOf(const QDateTime &localTime);
    // Deletes "renderer-", "player-" and "dev-" logs older than seven days; false when the folder
    // cannot be listed.
    static bool _cleanExpired(const QString &folder);

private:
    static void _append(bool toApplicationLog, const QString &text);
    static bool _probe(const QString &folder);
};
