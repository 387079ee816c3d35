#pragma once
// The screen's offline speech synthesiser: the folder of a downloadable neural speech model, its
// download (with progress and cancellation) and the synthesis of a text into a WAV file through the
// offline speech library. One engine per process.
#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

#include "core/speech/sherpa_library.h"

class QNetworkAccessManager;

class SherpaEngine {
public:
    using Progress = std::function<void(qint64 received, qint64 total)>;

    // One model file: its local name, its name at a source and the size it must exceed.
    struct ModelFile {
        const char *local;
        const char *remote;
        qint64 installedAbove;
    };
    static const ModelFile kFiles[3];
    static constexpr const char *kModelName = "vits-melo-tts-zh_en";

    static SherpaEngine &instance();

    // Download sources tried first, each a base address ending in "/" (settings: the build's
    // defaults, replaced by tests).
    QStringList builtInSources;
    // Time limits: the HEAD size query and the sources list, and the response head of a file.
    int headTimeoutMs = 15000;
    int responseTimeoutMs = 120000;

    // <application support>/tts/vits-melo-tts-zh_en (not created).
    static QString modelDir();
    // <application support>/tts, where synthesised speech is written.
    static QString speechDir();
    bool isInstalled() const;
    qint64 installedSize() const;

    // Builds the synthesiser now, so the first spoken text does not wait for it.
    QCoro::Task<> warmUp();
    // The path of a new WAV file holding the text spoken at the speed; the caller deletes it.
    QCoro::Task<QString> synthesize(QString text, double speed);

    // Installs the model from the first source that serves all three files; fails with
    // "download failed: " + the last source's failure, or with "cancelled".
    QCoro::Task<> download(Progress onProgress);
    void cancelDownload();
    bool downloading() const { return _downloading; }

    // Tests start from a fresh engine state (the bound library and a built synthesiser stay).
    void resetForTest();

private:
    SherpaEngine();
    const sherpa::OfflineTts *_engine();
    QCoro::Task<QStringList> _fetchExtraSources();
    QCoro::Task<std::optional<QString>> _trySources(QStringList bases, Progress onProgress);
    QCoro::Task<> _downloadAll(QString base, Progress onProgress);
    QCoro::Task<qint64> _headLength(QString url);
    QCoro::Task<> _downloadOne(QString url, QString partPath, std::function<void(qint64, qint64)> onChunk);
    void _cleanPartials() const;

    const sherpa::OfflineTts *_tts = nullptr;
    QPointer<QNetworkAccessManager> _client;
    bool _cancelled = false;
    bool _downloading = false;
};
