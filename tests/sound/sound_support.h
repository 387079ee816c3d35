#pragma once
// What the sound tests share: a tiny speech model made by a script with the model's shape (files
// padded past the install sizes, and a small variant that is not), a loopback source that serves the
// model files the ways a real source can (whole, missing, cut, slow, stalled), and sox's view of a
// WAV file.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "loopback_server.h"
#include "sound_server.h"

namespace gp::test {

// A tiny model folder made by the script with these arguments, once per test program.
inline QString tinyModelMade(const QString &name, const QStringList &options)
{
    static QTemporaryDir root;
    const QString dir = root.path() + u'/' + name;
    if (!QFile::exists(dir + QStringLiteral("/tokens.txt"))) {
        QProcess maker;
        maker.start(
            QStringLiteral("/usr/bin/python3"),
            QStringList{qEnvironmentVariable("GP_SOURCE_DIR") + QStringLiteral("/tests/sound/make_tiny_vits.py"), dir}
                + options);
        if (!maker.waitForFinished(120000) || maker.exitCode() != 0)
            throw std::runtime_error("make_tiny_vits.py failed: " + maker.readAllStandardError().toStdString());
    }
    return dir;
}

// The model folders: "full" (installable) and "small" (too short).
inline QString tinyModel(bool full)
{
    return full ? tinyModelMade(QStringLiteral("full"), {})
                : tinyModelMade(QStringLiteral("small"), {QStringLiteral("--small")});
}

// An installable model whose metadata lacks these entries (comma-separated).
inline QString tinyModelWithout(const QString &keys)
{
    return tinyModelMade(QStringLiteral("without-") + QString(keys).replace(u',', u'-'),
                         {QStringLiteral("--drop=") + keys});
}

// Copies a tiny model (the full one unless named) into a model folder, as an installed model.
inline bool installTinyModel(const QString &modelDir, const QString &from = tinyModel(true))
{
    QDir().mkpath(modelDir);
    for (const char *name : {"model.onnx", "lexicon.txt", "tokens.txt"}) {
        QFile::remove(modelDir + u'/' + QLatin1String(name));
        if (!QFile::copy(from + u'/' + QLatin1String(name), modelDir + u'/' + QLatin1String(name)))
            return false;
    }
    return true;
}

// Serves "/<mode>/<remote name>": ok (the full model), small (the too-short model), missing (404),
// cut (announces the whole file, sends half and closes), slow (pieces with pauses), stall (the model
// file whole; the others announced, a first piece sent, then nothing until the client goes). HEAD answers the length.
class ModelSource {
public:
    ModelSource() : _server([this](gptest::PeerConnection &peer) { serve(peer); })
    {
        for (bool full : {true, false}) {
            const QString dir = tinyModel(full);
            auto &files = full ? _full : _small;
            files["model.int8.onnx"] = read(dir + QStringLiteral("/model.onnx"));
            files["lexicon.txt"] = read(dir + QStringLiteral("/lexicon.txt"));
            files["tokens.txt"] = read(dir + QStringLiteral("/tokens.txt"));
        }
    }

    QString base(const char *mode) const
    {
        return QStringLiteral("http://127.0.0.1:%1/%2/").arg(_server.port()).arg(QLatin1String(mode));
    }
    // GET requests seen for a path ("/ok/tokens.txt").
    int gets(const std::string &path) const
    {
        std::lock_guard lock(_mutex);
        auto found = _gets.find(path);
        return found == _gets.end() ? 0 : found->second;
    }
    qint64 fullSize() const
    {
        qint64 total = 0;
        for (const auto &[name, bytes] : _full)
            total += qint64(bytes.size());
        return total;
    }

private:
    static std::string read(const QString &path)
    {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return file.readAll().toStdString();
    }

    void serve(gptest::PeerConnection &peer)
    {
        std::string request;
        if (!peer.read_http_request(&request))
            return;
        static const QRegularExpression line(QStringLiteral("^(GET|HEAD) /([a-z]+)/([^ ]+) HTTP"));
        const auto match = line.match(QString::fromStdString(request));
        if (!match.hasMatch()) {
            peer.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        const bool head = match.captured(1) == QLatin1String("HEAD");
        const std::string mode = match.captured(2).toStdString();
        const std::string name = match.captured(3).toStdString();
        if (!head) {
            std::lock_guard lock(_mutex);
            ++_gets["/" + mode + "/" + name];
        }
        const auto &files = mode == "small" ? _small : _full;
        const auto file = files.find(name);
        if (mode == "missing" || file == files.end()) {
            peer.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        const std::string &body = file->second;
        peer.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                  + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
        if (head)
            return;
        if (mode == "cut") {
            peer.send(std::string_view(body).substr(0, body.size() / 2));
            peer.close();
        } else if (mode == "slow") {
            for (size_t at = 0; at < body.size(); at += 4 << 20) {
                if (!peer.send(std::string_view(body).substr(at, 4 << 20)))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        } else if (mode == "stall" && name != "model.int8.onnx") {
            peer.send(std::string_view(body).substr(0, body.size() / 4));
            peer.hold();
        } else {
            peer.send(body);
        }
    }

    std::map<std::string, std::string> _full;
    std::map<std::string, std::string> _small;
    mutable std::mutex _mutex;
    std::map<std::string, int> _gets;
    gptest::LoopbackServer _server;
};

// Serves a minute of a 330 Hz tone as a WAV file at any path, made by sox once per program.
class ToneSource {
public:
    ToneSource()
        : _server([](gptest::PeerConnection &peer) {
              static const std::string body = [] {
                  QTemporaryDir dir;
                  QProcess::execute(QStringLiteral("sox"),
                                    {"-n", "-r", "16000", dir.path() + "/t.wav", "synth", "60", "sine", "330"});
                  QFile file(dir.path() + "/t.wav");
                  file.open(QIODevice::ReadOnly);
                  return file.readAll().toStdString();
              }();
              if (peer.read_http_request())
                  peer.send("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: "
                            + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
          })
    {}
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/music.wav").arg(_server.port()); }

private:
    gptest::LoopbackServer _server;
};

// sox's figures for a sound file: its length in seconds and its RMS amplitude.
struct SoundFigures {
    double seconds = -1;
    double rms = -1;
};
inline SoundFigures soundFigures(const QString &path)
{
    QProcess sox;
    sox.start(QStringLiteral("sox"), {path, QStringLiteral("-n"), QStringLiteral("stat")});
    sox.waitForFinished(20000);
    const QString text = QString::fromUtf8(sox.readAllStandardError());
    SoundFigures figures;
    static const QRegularExpression length(QStringLiteral("Length \\(seconds\\):\\s+([0-9.]+)"));
    static const QRegularExpression rms(QStringLiteral("RMS\\s+amplitude:\\s+([0-9.]+)"));
    if (const auto m = length.match(text); m.hasMatch())
        figures.seconds = m.captured(1).toDouble();
    if (const auto m = rms.match(text); m.hasMatch())
        figures.rms = m.captured(1).toDouble();
    return figures;
}

} // namespace gp::test

// The web engine linked into a test program must be torn down with the application inside main,
// not by exit handlers.
#define GP_SOUND_TEST_MAIN                                                                                             \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);                                                    \
        QApplication app(argc, argv);                                                                                  \
        ::testing::InitGoogleTest(&argc, argv);                                                                        \
        return RUN_ALL_TESTS();                                                                                        \
    }

// The same for a program that hears what it plays: its own sound server runs from before the first
// sound to the end.
#define GP_HEARD_SOUND_TEST_MAIN                                                                                       \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);                                                    \
        QApplication app(argc, argv);                                                                                  \
        gp::test::SoundServer sound;                                                                                   \
        ::testing::InitGoogleTest(&argc, argv);                                                                        \
        return RUN_ALL_TESTS();                                                                                        \
    }
