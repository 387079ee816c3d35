#pragma once
// A private sound server for the tests that need to hear what they play: Debian's PulseAudio with one
// null sink, on a socket in a temporary folder that PULSE_SERVER names for this process and what it
// starts, and a recorder of that sink's monitor that tells how loud the sink played lately.
//
// The audio libraries connect once per process, so a test program starts its server before its first
// sound and keeps it to its end (SoundServer::current() is that server).
#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/prctl.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <memory>
#include <stdexcept>

#include "qt_test_support.h"

namespace gp::test {

class SoundServer {
public:
    static constexpr const char *kSink = "gp_null";

    SoundServer()
    {
        if (!_dir.isValid())
            throw std::runtime_error("sound server: no temporary folder");
        const QString script = _dir.filePath(QStringLiteral("server.pa"));
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error("sound server: cannot write its script");
        file.write("load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket().toUtf8()
                   + "\n"
                     "load-module module-null-sink sink_name="
                   + QByteArray(kSink)
                   + "\n"
                     "set-default-sink "
                   + QByteArray(kSink) + "\n");
        file.close();
        // Its own home and runtime folder: nothing of a user's session is read or written.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), _dir.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), _dir.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), _dir.path());
        environment.remove(QStringLiteral("PULSE_SERVER"));
        _daemon.setProcessEnvironment(environment);
        _daemon.setProcessChannelMode(QProcess::MergedChannels);
        _daemon.setStandardOutputFile(_dir.filePath(QStringLiteral("server.log")));
        // A test program that crashes takes its server with it.
        _daemon.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
        _daemon.start(QStringLiteral("pulseaudio"),
                      {QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"), QStringLiteral("-n"),
                       QStringLiteral("-F"), script, QStringLiteral("--use-pid-file=no"),
                       QStringLiteral("--disable-shm=yes"), QStringLiteral("--log-target=stderr")});
        if (!_daemon.waitForStarted(10000))
            throw std::runtime_error("sound server: pulseaudio did not start");
        if (!waitUntil([&] { return answers(); }, 15000))
            throw std::runtime_error("sound server: no answer: " + log().toStdString());
        _previous = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", server().toUtf8());
        running() = this;
    }
    ~SoundServer()
    {
        running() = nullptr;
        qputenv("PULSE_SERVER", _previous);
        _daemon.terminate();
        if (!_daemon.waitForFinished(5000)) {
            _daemon.kill();
            _daemon.waitForFinished(2000);
        }
    }
    SoundServer(const SoundServer &) = delete;
    SoundServer &operator=(const SoundServer &) = delete;

    // The server running in this program, or none.
    static SoundServer *current() { return running(); }

    QString socket() const { return _dir.filePath(QStringLiteral("native")); }
    QString server() const { return QStringLiteral("unix:") + socket(); }
    QString log() const
    {
        QFile file(_dir.filePath(QStringLiteral("server.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    static SoundServer *&running()
    {
        static SoundServer *server = nullptr;
        return server;
    }
    bool answers() const
    {
        QProcess info;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_SERVER"), server());
        info.setProcessEnvironment(environment);
        info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
        return info.waitForFinished(5000) && info.exitCode() == 0
               && info.readAllStandardOutput().contains(QByteArray("Default Sink: ") + kSink);
    }

    QTemporaryDir _dir;
    QProcess _daemon;
    QByteArray _previous;
};

// Records the null sink's monitor (16 kHz mono) from its start and measures what the sink played:
// in all, or one tone's share of it, so that two sounds played at once are told apart.
class SinkRecorder {
public:
    static constexpr int kRate = 16000;

    explicit SinkRecorder(const SoundServer &server)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_SERVER"), server.server());
        _recorder.setProcessEnvironment(environment);
        QObject::connect(&_recorder, &QProcess::readyReadStandardOutput,
                         [this] { _samples += _recorder.readAllStandardOutput(); });
        _recorder.start(QStringLiteral("parec"),
                        {QStringLiteral("-d"), QLatin1String(SoundServer::kSink) + QStringLiteral(".monitor"),
                         QStringLiteral("--format=s16le"), QStringLiteral("--rate=%1").arg(kRate),
                         QStringLiteral("--channels=1"), QStringLiteral("--raw"), QStringLiteral("--latency-msec=20")});
        if (!_recorder.waitForStarted(5000))
            throw std::runtime_error("sink recorder: parec did not start");
    }
    ~SinkRecorder()
    {
        _recorder.kill();
        _recorder.waitForFinished(2000);
    }
    SinkRecorder(const SinkRecorder &) = delete;
    SinkRecorder &operator=(const SinkRecorder &) = delete;

    // The RMS level (0..1) of `ms` recorded, ending `agoMs` before the latest sample; -1 until that
    // much is there.
    double level(int ms = 250, int agoMs = 0) const { return measure(0, ms, agoMs); }
    // The same for the tone of that frequency alone (the Goertzel filter's bin; whole cycles of the
    // tone in the window keep the other tones out of it).
    double toneLevel(double hz, int ms = 250, int agoMs = 0) const { return measure(hz, ms, agoMs); }
    // Waits until the level is at least the value; true when it came in time. A sound played since the
    // call counts even when this loop was busy while it played.
    bool waitLoud(double atLeast, int timeoutMs = 15000)
    {
        qsizetype from = _samples.size() / 2;
        double loudest = -1;
        return waitUntil([&] { return (loudest = std::max(loudest, loudestSince(from))) >= atLeast; }, timeoutMs);
    }
    // Waits until the sink plays between `atLeast` and `atMost` at one level for half a second (two
    // quarters within 5% of each other); that level, or -1.
    double steadyLevel(double atLeast, double atMost = 1.0, int timeoutMs = 15000)
    {
        return steadyAt(0, atLeast, atMost, timeoutMs);
    }
    // The same for the tone of that frequency alone.
    double steadyToneLevel(double hz, double atLeast, double atMost = 1.0, int timeoutMs = 15000)
    {
        return steadyAt(hz, atLeast, atMost, timeoutMs);
    }
    // Waits until the recent level is at most the value.
    bool waitQuiet(double atMost, int timeoutMs = 15000)
    {
        return waitUntil(
            [&] {
                const double now = level();
                return now >= 0 && now <= atMost;
            },
            timeoutMs);
    }

private:
    // The highest level of the 250 ms windows (an eighth of a second apart) recorded after that
    // sample; moves it on past the windows it measured.
    double loudestSince(qsizetype &from) const
    {
        const qsizetype window = kRate / 4, step = kRate / 8, recorded = _samples.size() / 2;
        double loudest = -1;
        for (; from + window <= recorded; from += step)
            loudest = std::max(loudest, measure(0, 250, int((recorded - from - window) * 1000 / kRate)));
        return loudest;
    }
    // All samples (hz 0) or the tone's component.
    double measure(double hz, int ms, int agoMs) const
    {
        const qsizetype count = qsizetype(kRate) * ms / 1000;
        const qsizetype skipped = qsizetype(kRate) * agoMs / 1000;
        if (_samples.size() / 2 < count + skipped)
            return -1;
        const auto *samples =
            reinterpret_cast<const qint16 *>(_samples.constData() + _samples.size() - 2 * (skipped + count));
        if (hz <= 0) {
            double sum = 0;
            for (qsizetype i = 0; i < count; ++i)
                sum += double(samples[i]) * samples[i];
            return std::sqrt(sum / double(count)) / 32768.0;
        }
        const double coefficient = 2 * std::cos(2 * M_PI * hz / kRate);
        double s1 = 0, s2 = 0;
        for (qsizetype i = 0; i < count; ++i) {
            const double s0 = samples[i] + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // A sine of amplitude A gives a bin of magnitude A * count / 2; its RMS is A / sqrt(2).
        const double magnitude = std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coefficient * s1 * s2));
        return magnitude * std::sqrt(2.0) / double(count) / 32768.0;
    }
    double steadyAt(double hz, double atLeast, double atMost, int timeoutMs)
    {
        double now = -1;
        const bool steady = waitUntil(
            [&] {
                now = measure(hz, 250, 0);
                const double before = measure(hz, 250, 250);
                return now >= atLeast && now <= atMost && before >= atLeast && before <= atMost
                       && std::abs(now - before) <= now * 0.05;
            },
            timeoutMs);
        return steady ? now : -1;
    }

    QProcess _recorder;
    QByteArray _samples;
};

} // namespace gp::test
