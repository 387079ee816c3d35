/*
 * Speaks texts with an offline sherpa model and downloads that model on request. A download goes
 * through the built-in sources and then those listed by the cloud host; a source has to deliver
 * all three files, which arrive as .part files and are renamed once complete. Synthesis creates
 * the engine from the installed files on first use, keeps it, and writes its audio to a WAV file
 * in the speech folder. A cancel reaches a running download through two shared members: _cancelled
 * tells its loops to stop, and deleting _client wakes a transfer that is waiting.
 */
#include "core/speech/sherpa_engine.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

#include <algorithm>
#include <exception>

#include "base/app_paths.h"
#include "base/failure.h"
#include "base/json.h"
#include "base/run_log.h"
#include "base/signal_wait.h"
#include "core/content/cloud_hosts.h"
#include "core/speech/speech_model_check.h"

namespace {

// Gives 0 while no HTTP head has arrived, and also when the request failed without one; the
// callers rely on 0 meaning "no answer".
int statusOf(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// A missing file and a directory both count as 0 bytes, so callers need no separate test for
// existence.
qint64 fileSize(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() ? info.size() : 0;
}

// Waits for a reply's head or its end; false when the time ran out first.
QCoro::Task<bool> headOrEnd(QNetworkReply *reply, int timeoutMs)
{
    // The state is checked before waiting, because a signal that was already emitted would not
    // come again and the wait would run into its limit.
    if (reply->isFinished() || statusOf(reply) != 0)
        co_return true;
    // A cancel takes the reply away with its client.
    const int woke = co_await SignalWait(timeoutMs)
                         .on(reply, &QNetworkReply::metaDataChanged, 1)
                         .on(reply, &QNetworkReply::finished, 2)
                         .on(reply, &QObject::destroyed, 3);
    // True does not mean success: the reply may have failed or been destroyed, so the caller has
    // to look at its guarded pointer again.
    co_return woke != SignalWait::TimedOut;
}

// A reply deleted with the engine's coroutine frame, however it leaves.
using OwnedReply = std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)>;
// The deletion is left to the event loop, as Qt asks for replies, which may still have events of
// their own under way.
OwnedReply owned(QNetworkReply *reply)
{
    return OwnedReply(reply, [](QNetworkReply *r) { r->deleteLater(); });
}

// Waits for the whole reply; false (and the reply aborted) when the time ran out first.
QCoro::Task<bool> finishedWithin(QNetworkReply *reply, int timeoutMs)
{
    if (reply->isFinished())
        co_return true;
    const int woke = co_await SignalWait(timeoutMs).on(reply, &QNetworkReply::finished, 1);
    if (woke != SignalWait::TimedOut)
        co_return true;
    // Aborting ends the transfer at once; the reply object itself stays with its owner.
    reply->abort();
    co_return false;
}

// The library is C++ inside: anything it throws ends here as a failure of the call.
template <typename Fn>
auto guarded(const char *what, Fn call)
{
    // Null pointers and zero results pass through unchanged, so the callers still check what they
    // get back.
    try {
        return call();
    } catch (const std::exception &error) {
        throw Failure(QLatin1String(what) + QStringLiteral(" failed: ") + QString::fromLocal8Bit(error.what()));
    } catch (...) {
        throw Failure(QLatin1String(what) + QStringLiteral(" failed"));
    }
}

} // namespace

// The int8 model is stored as model.onnx, the name _engine() opens. The numbers are sizes in bytes
// that an installed file must exceed: 41943040 is 40 MiB and 1048576 is 1 MiB, so a short error
// page saved under the model's name does not count as installed.
const SherpaEngine::ModelFile SherpaEngine::kFiles[3] = {
    {"model.onnx", "model.int8.onnx", 41943040},
    {"lexicon.txt", "lexicon.txt", 1048576},
    {"tokens.txt", "tokens.txt", 100},
};

// Both macros must be defined for the build to have these sources; they are tried in the order
// listed.
SherpaEngine::SherpaEngine()
{
#if defined(GP_TTS_SOURCE_MIRROR) && defined(GP_TTS_SOURCE_HUB)
    builtInSources = {QStringLiteral(GP_TTS_SOURCE_MIRROR), QStringLiteral(GP_TTS_SOURCE_HUB)};
#endif
}

SherpaEngine &SherpaEngine::instance()
{
    static SherpaEngine engine;
    return engine;
}

QString SherpaEngine::speechDir()
{
    return AppPaths::appSupportDir() + QStringLiteral("/tts");
}

QString SherpaEngine::modelDir()
{
    return speechDir() + u'/' + QLatin1String(kModelName);
}

// Compares sizes only and reads no contents; whether the model can be used is tested in _engine()
// before it is loaded.
bool SherpaEngine::isInstalled() const
{
    const QString dir = modelDir();
    for (const ModelFile &file : kFiles)
        if (fileSize(dir + u'/' + QLatin1String(file.local)) <= file.installedAbove)
            return false;
    return true;
}

qint64 SherpaEngine::installedSize() const
{
    // Counts whatever lies in the folder, including .part files of a running download, and gives 0
    // when the folder does not exist.
    qint64 total = 0;
    QDirIterator it(modelDir(), QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

const sherpa::OfflineTts *SherpaEngine::_engine()
{
    // _tts is set only after a successful creation, so a call that failed, for example before the
    // model was installed, can simply be repeated.
    if (_tts)
        return _tts;
    const SherpaLibrary &library = SherpaLibrary::bind();
    // The configuration holds bare pointers into these byte arrays, so they must live until
    // create() has returned.
    const QByteArray dir = QFile::encodeName(modelDir());
    const QByteArray model = dir + "/model.onnx";
    const QByteArray lexicon = dir + "/lexicon.txt";
    const QByteArray tokens = dir + "/tokens.txt";
    sherpa::TtsConfig config{};
    config.model.vits = {model.constData(), lexicon.constData(), tokens.constData(), "", 0.667f, 0.8f, 1.0f, ""};
    // A machine with 2 cores gets 2 threads and one with 16 gets 4.
    config.model.numThreads = std::clamp(QThread::idealThreadCount(), 1, 4);
    config.model.debug = 0;
    config.model.provider = "cpu";
    config.ruleFsts = "";
    config.maxNumSentences = 1;
    config.ruleFars = "";
    config.silenceScale = 0.2f;
    // The library ends the process on a model without the metadata it needs.
    if (const QString problem = speechModelProblem(QFile::decodeName(model)); !problem.isEmpty()) {
        RunLog::writeDev(QStringLiteral("[TTS] speech model refused: ") + problem);
        throw Failure(QStringLiteral("speech model refused: ") + problem);
    }
    const sherpa::OfflineTts *tts = guarded("sherpa engine", [&] { return library.create(&config); });
    if (!tts)
        throw Failure(QStringLiteral("sherpa engine could not be created from ") + modelDir());
    _tts = tts;
    RunLog::writeDev(QStringLiteral("[TTS] sherpa engine ready"));
    return _tts;
}

// Loads the engine on the calling thread without suspending, so that the first synthesis need not
// wait for it. A failure reaches whoever awaits the task.
QCoro::Task<> SherpaEngine::warmUp()
{
    _engine();
    co_return;
}

// Despite being a coroutine it does not suspend: the calling thread is busy until the file is
// written, and cancelDownload() has no effect on it. The caller receives the path of a new file.
QCoro::Task<QString> SherpaEngine::synthesize(QString text, double speed)
{
    const sherpa::OfflineTts *tts = _engine();
    const SherpaLibrary &library = SherpaLibrary::bind();
    const QByteArray utf8 = text.toUtf8();
    const sherpa::GeneratedAudio *audio =
        guarded("sherpa synthesis", [&] { return library.generate(tts, utf8.constData(), 0, float(speed)); });
    // The audio is released on every way out.
    const std::unique_ptr<const sherpa::GeneratedAudio, SherpaLibrary::DestroyAudioFn> owned(audio,
                                                                                             library.destroyAudio);
    // An audio object without samples is refused here too, and is still released by its owner
    // above.
    if (!audio || audio->n <= 0 || !audio->samples)
        throw Failure(QStringLiteral("empty audio"));
    QDir().mkpath(speechDir());
    const QString path =
        speechDir() + QStringLiteral("/sherpa_") + QString::number(QDateTime::currentMSecsSinceEpoch()) + ".wav";
    const QByteArray name = QFile::encodeName(path);
    const int32_t written =
        guarded("writeWave", [&] { return library.writeWave(audio->samples, audio->n, audio->sampleRate, name); });
    // The library reports success with a nonzero value, the reverse of flite's save function.
    if (!written) {
        QFile::remove(path);
        throw Failure(QStringLiteral("writeWave failed"));
    }
    co_return path;
}

// Deleting the client also deletes its reply, whose destroyed signal wakes _downloadOne(); the
// flag, set first, tells it why. HEAD requests and the source list use clients of their own, so
// they run on to their end or time limit.
void SherpaEngine::cancelDownload()
{
    _cancelled = true;
    if (_client)
        _client->deleteLater();
    _client = nullptr;
}

void SherpaEngine::resetForTest()
{
    // cancelDownload() sets the flag, so it has to be cleared afterwards.
    cancelDownload();
    _cancelled = false;
}

QCoro::Task<> SherpaEngine::download(Progress onProgress)
{
    // Two downloads would write the same files.
    if (_downloading)
        throw StateError(QStringLiteral("a model download is already running"));
    _downloading = true;
    // A cancel pressed while nothing ran does not stop this new download.
    _cancelled = false;
    // Clears the flag when the coroutine frame goes, whether by return, by exception or because
    // the task was destroyed; otherwise later downloads would be refused.
    struct Running {
        bool &flag;
        ~Running() { flag = false; }
    } running{_downloading};

    QDir().mkpath(modelDir());
    std::optional<QString> failure = co_await _trySources(builtInSources, onProgress);
    if (!failure)
        co_return;
    // A cancel is recognised by this exact text from _trySources(). It ends the download here,
    // before more sources are asked for.
    if (*failure == QLatin1String("cancelled"))
        throw Failure(*failure);
    const QStringList extra = co_await _fetchExtraSources();
    if (!extra.isEmpty()) {
        failure = co_await _trySources(extra, onProgress);
        if (!failure)
            co_return;
        if (*failure == QLatin1String("cancelled"))
            throw Failure(*failure);
    }
    throw Failure(QStringLiteral("download failed: ") + failure.value_or(QStringLiteral("no download source")));
}

QCoro::Task<QStringList> SherpaEngine::_fetchExtraSources()
{
    // Declared before the reply so that it is destroyed after it; the reply is a child of its
    // client.
    QNetworkAccessManager client;
    const OwnedReply reply = owned(client.get(QNetworkRequest(QUrl(cloudApplicationHost() + "/screen/tts/sources/"))));
    if (!co_await finishedWithin(reply.get(), headTimeoutMs)) {
        RunLog::writeDev(QStringLiteral("[TTS] sources api failed: timeout"));
        co_return {};
    }
    // An HTTP error status is let through, since such an answer can still have a body; without a
    // usable one it is refused and logged with its status below.
    if (reply->error() != QNetworkReply::NoError && statusOf(reply.get()) == 0) {
        RunLog::writeDev(QStringLiteral("[TTS] sources api failed: ") + reply->errorString());
        co_return {};
    }
    const std::optional<Json> body = parseJson(reply->readAll());
    const Json *code = body ? jsonMember(*body, "code") : nullptr;
    const Json *data = body ? jsonMember(*body, "data") : nullptr;
    // This code is a field of the JSON body, separate from the HTTP status, and both 200 and 200.0
    // pass.
    if (!code || !code->is_number() || code->get<double>() != 200 || !data || !data->is_array()) {
        RunLog::writeDev(QStringLiteral("[TTS] sources api bad response: ") + QString::number(statusOf(reply.get())));
        co_return {};
    }
    QStringList extra;
    for (const Json &entry : *data) {
        // An entry that is not text is skipped without giving up the rest of the list.
        if (!entry.is_string())
            continue;
        const QString base = qstr(entry);
        // Downloaded model files are run by the library: only sources reached over TLS.
        if (base.startsWith(QLatin1String("https://")) && !builtInSources.contains(base))
            extra << base;
    }
    RunLog::writeDev(QStringLiteral("[TTS] sources api -> %1 extra sources").arg(extra.size()));
    co_return extra;
}

// Failures of a source do not leave as exceptions: the text of the latest one is kept and the next
// source is tried. The list is taken by value, so it stays valid in the coroutine frame across the
// waits.
QCoro::Task<std::optional<QString>> SherpaEngine::_trySources(QStringList bases, Progress onProgress)
{
    std::optional<QString> last;
    for (const QString &base : bases) {
        try {
            co_await _downloadAll(base, onProgress);
            RunLog::writeDev(QStringLiteral("[TTS] sherpa model installed from: ") + base);
            co_return std::nullopt;
        } catch (const std::exception &) {
            last = failureText(std::current_exception());
        }
        RunLog::writeDev(QStringLiteral("[TTS] sherpa download failed (") + base + QStringLiteral("): ") + *last);
        _cleanPartials();
        // The flag decides, not the text of the exception, because a cancel can surface as another
        // error, such as a timeout. It is cleared once it has been turned into the result.
        if (_cancelled) {
            _cancelled = false;
            co_return QStringLiteral("cancelled");
        }
    }
    co_return last;
}

// Removes completed files along with partial ones, so the next source starts from nothing and
// files of two sources are not mixed.
void SherpaEngine::_cleanPartials() const
{
    const QString dir = modelDir();
    for (const ModelFile &file : kFiles) {
        QFile::remove(dir + u'/' + QLatin1String(file.local) + QStringLiteral(".part"));
        QFile::remove(dir + u'/' + QLatin1String(file.local));
    }
}

QCoro::Task<> SherpaEngine::_downloadAll(QString base, Progress onProgress)
{
    // Sizes in bytes from the HEAD requests, with 0 for a file whose size is not known yet. They
    // serve the progress display; whether a file is complete is checked in _downloadOne().
    qint64 sizes[3] = {};
    qint64 total = 0;
    for (int i = 0; i < 3; ++i) {
        // The file name is appended as it is, so a base must end with its separator: one ending in
        // "tts/" gives "tts/model.int8.onnx".
        sizes[i] = co_await _headLength(base + QLatin1String(kFiles[i].remote));
        total += sizes[i];
    }
    qint64 done = 0;
    const QString dir = modelDir();
    for (int i = 0; i < 3; ++i) {
        const QString local = dir + u'/' + QLatin1String(kFiles[i].local);
        const QString part = local + QStringLiteral(".part");
        // Fills in a size that HEAD did not give, once per file. With sizes 0, 2000 and 100 the
        // total starts at 2100; when the first chunk announces 50000 it becomes 52100, and later
        // chunks find the size set and add nothing. The captured locals live in this frame, which
        // waits for the download.
        co_await _downloadOne(base + QLatin1String(kFiles[i].remote), part, [&](qint64 received, qint64 length) {
            if (sizes[i] == 0 && length > 0) {
                sizes[i] = length;
                total += length;
            }
            if (onProgress)
                onProgress(done + received, total);
        });
        // Measured before the rename, after which the .part file no longer exists. The real size
        // is used, so progress stays right when no length was announced.
        done += fileSize(part);
        // QFile::rename() does not overwrite, so an existing file has to go first.
        QFile::remove(local);
        if (!QFile::rename(part, local))
            throw Failure(QStringLiteral("cannot rename ") + part);
    }
    // Catches a source that answered with status 200 but sent something too small to be the model.
    if (!isInstalled())
        throw Failure(QStringLiteral("downloaded files invalid"));
}

// An unknown size is no failure: 0 is returned for a timeout, an error or a missing length, and
// the real request decides whether the file can be had.
QCoro::Task<qint64> SherpaEngine::_headLength(QString url)
{
    QNetworkAccessManager client;
    const OwnedReply reply = owned(client.head(QNetworkRequest(QUrl(url))));
    if (!co_await finishedWithin(reply.get(), headTimeoutMs) || reply->error() != QNetworkReply::NoError)
        co_return 0;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    co_return length.isValid() ? std::max<qint64>(0, length.toLongLong()) : 0;
}

QCoro::Task<> SherpaEngine::_downloadOne(QString url, QString partPath, std::function<void(qint64, qint64)> onChunk)
{
    if (_client)
        _client->deleteLater();
    auto *client = new QNetworkAccessManager();
    _client = client;
    // The client goes in every case; a cancel may have taken it already.
    struct Release {
        // The comparison keeps the client from being released twice: after a cancel _client is
        // null and the deletion is already posted.
        SherpaEngine *engine;
        QNetworkAccessManager *client;
        ~Release()
        {
            if (engine->_client == client) {
                engine->_client = nullptr;
                client->deleteLater();
            }
        }
    } release{this, client};

    // A cancel can destroy the reply during any wait below. The guarded pointer then turns null,
    // where a plain one would dangle, so it is tested again after a wait.
    QPointer<QNetworkReply> reply = client->get(QNetworkRequest(QUrl(url)));
    // With a limit of 1 MiB, Qt stops reading from the network while the buffer is full, so a slow
    // disk does not make a large model pile up in memory.
    reply->setReadBufferSize(1 << 20);
    if (!co_await headOrEnd(reply, responseTimeoutMs)) {
        if (reply)
            reply->abort();
        throw Failure(QStringLiteral("timeout waiting for ") + url);
    }
    if (_cancelled || !reply)
        throw Failure(QStringLiteral("cancelled"));
    const int status = statusOf(reply);
    if (status != 200) {
        // Without a status there was no HTTP answer, and the network error says more than "http 0"
        // would.
        const QString text = status ? QStringLiteral("http %1").arg(status) : reply->errorString();
        reply->abort();
        throw Failure(text);
    }
    // 0 stands for a length that was not announced; the completeness check at the end is then left
    // out.
    const QVariant lengthHeader = reply->header(QNetworkRequest::ContentLengthHeader);
    const qint64 length = lengthHeader.isValid() ? lengthHeader.toLongLong() : 0;

    QFile part(partPath);
    if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw Failure(part.errorString());
    qint64 received = 0;
    for (;;) {
        // The buffer is emptied before the end is tested, so bytes that arrive together with the
        // finished signal are still written.
        while (reply && reply->bytesAvailable() > 0) {
            // Tested for each chunk because the progress callback may cancel. The client's
            // deletion is only posted then, so the reply is still there and the flag is what stops
            // the loop.
            if (_cancelled)
                throw Failure(QStringLiteral("cancelled"));
            // At most 256 KiB at a time, so a full buffer of 1 MiB takes at least four rounds,
            // with progress reported after each.
            const QByteArray chunk = reply->read(256 * 1024);
            if (part.write(chunk) != chunk.size())
                throw Failure(part.errorString());
            received += chunk.size();
            onChunk(received, length);
        }
        if (_cancelled || !reply)
            throw Failure(QStringLiteral("cancelled"));
        if (reply->isFinished())
            break;
        // There is no time limit here: the wait ends with new data, the end of the reply or a
        // cancel. No signal is missed, since no event is handled between the test above and these
        // connections.
        co_await SignalWait(-1)
            .on(reply.data(), &QNetworkReply::readyRead, 1)
            .on(reply.data(), &QNetworkReply::finished, 2)
            .on(reply.data(), &QObject::destroyed, 3);
    }
    // Buffered bytes may fail to reach the disk only now, for example when it is full, and close()
    // returns no result that would tell.
    if (!part.flush())
        throw Failure(part.errorString());
    part.close();
    // A connection that broke midway also ends in the finished state, so the error is checked
    // before the data counts as a file. The .part file left behind is removed by _trySources().
    if (reply->error() != QNetworkReply::NoError)
        throw Failure(reply->errorString());
    // A body cut short is not the file: the length the source announced must have arrived.
    if (length > 0 && received != length)
        throw Failure(QStringLiteral("download incomplete (%1 of %2 bytes)").arg(received).arg(length));
}
