#pragma once
// The system speech engine's voice: the flite library, opened at run time with dlopen, synthesises a
// text into a WAV file that the audio player plays like the offline engine's speech. (The text to
// speech module's own flite engine streams to the audio output from a thread of its own: with a
// real sound server it reports texts done while they still play, fails some, and crashes when the
// next text starts.)
#include <QString>

#include <atomic>

class FliteVoice {
public:
    static FliteVoice &instance();

    // The path of a new WAV file in the speech folder holding the text spoken at the speed factor
    // (0.5..2.0); the caller deletes it. Fails when the library or its voice is missing, nothing was
    // synthesised, or with "cancelled" once cancelled is set (looked at between pieces of the text).
    // Safe from any thread: one synthesis runs at a time.
    QString synthesize(const QString &text, double speed, const std::atomic<bool> &cancelled);

    // The pieces a text is synthesised in, each at most maxChars long: cut after a sentence's end
    // where there is one, else at a space, else at the limit.
    static QStringList pieces(const QString &text, int maxChars);

private:
    FliteVoice() = default;
    void _bind();

    struct Voice;
    Voice *_voice = nullptr;
};
