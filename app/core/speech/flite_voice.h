#pragma once
// The system speech engine's voice: the flite library, opened at run time with dlopen, synthesises a
// text into a WAV file that the audio player plays like the offline engine's speech. (The text to
// speech module's own flite engine streams to the audio output from a thread of its own: with a
// real sound server it reports texts done while they still play, fails some, and crashes when the
// next text starts.)
#include <QString>

class FliteVoice {
public:
    static FliteVoice &instance();

    // The path of a new WAV file in the speech folder holding the text spoken at the speed factor
    // (0.5..2.0); the caller deletes it. Fails when the library or its voice is missing, or nothing
    // was synthesised.
    QString synthesize(const QString &text, double speed);

private:
    FliteVoice() = default;
    void _bind();

    struct Voice;
    Voice *_voice = nullptr;
};
