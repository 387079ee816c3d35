/*
 * Publishes copies of local files over HTTP and picks the address other machines should use to
 * fetch them. Registering a file starts the server if needed, copies the file into a folder named
 * by its id and adds an entry to _files, the list that lookups, requests and the expiry timer
 * share. A request finds its file through the id alone, and the path is resolved again for that
 * request before bytes are sent. Registration and lookup set the expiry; serving a request does
 * not extend it. Choosing an address and keeping history copies are static and need no started
 * server.
 */
#include "core/remote/file_host.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <filesystem>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/failure.h"
#include "base/run_log.h"
#include "core/content/local_server.h"
#include "platform/secure_random.h"

namespace {

// Owned here: instance() creates it and resetInstance() deletes it, so a reference obtained before
// a reset dangles afterwards.
FileHost *g_host = nullptr;

void logDev(const QString &text)
{
    RunLog::writeDev(QStringLiteral("[FILEHOST] ") + text);
}

// A name that stands for exactly one entry of a folder.
bool isPlainName(const QString &name)
{
    // The colon test also refuses Windows drive forms such as "C:x", and the NUL test refuses
    // names that a C string interface would cut short.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char(':'))
           && !name.contains(QChar(0));
}

// Copies next to the target and renames over it, so a reader of the earlier copy never sees a mix.
void copyReplacing(const QString &source, const QString &target)
{
    namespace fs = std::filesystem;
    const fs::path from = source.toStdString();
    const fs::path to = target.toStdString();
    // The partial copy sits in the target's own folder, so the rename stays on one volume.
    fs::path part = to;
    part += ".part";
    std::error_code error;
    if (!fs::is_regular_file(from, error))
        throw Failure(QStringLiteral("cannot copy %1: not a readable file").arg(source));
    fs::copy_file(from, part, fs::copy_options::overwrite_existing, error);
    // The rename runs only after a complete copy. A failure of either step reaches the check
    // below, with the earlier target still in place.
    if (!error)
        fs::rename(part, to, error);
    if (error) {
        fs::remove(part);
        throw Failure(QStringLiteral("cannot copy %1: %2").arg(source, QString::fromStdString(error.message())));
    }
}

QString baseName(const QString &path)
{
    // Without a separator both searches give -1, so cut + 1 is 0 and the whole text is the name.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

} // namespace

std::function<QList<Ipv4Address>()> FileHost::listAddresses = listIpv4Addresses;

FileHost::FileHost(QObject *parent) : QObject(parent) {}

FileHost &FileHost::instance()
{
    if (!g_host)
        g_host = new FileHost;
    return *g_host;
}

void FileHost::resetInstance()
{
    delete g_host;
    g_host = nullptr;
}

QCoro::Task<int> FileHost::start()
{
    // Binding is synchronous, so starts that arrive together share one server.
    if (_server)
        co_return _port;
    auto server = std::make_unique<HttpServer>();
    server->setLimits(limits);
    server->setHandler(
        [this](const HttpRequest &request, HttpResponse &response) { return _onRequest(request, response); });
    // The other screens fetch from the local network: every IPv4 address, by design.
    _port = server->listenInRange(QHostAddress::AnyIPv4, basePort, portCount);
    // Assigned only after the bind succeeded: a bind that throws leaves _server empty, so a later
    // start tries again.
    _server = std::move(server);
    _folder = AppPaths::tempDir() + QStringLiteral("/gp_file_host");
    AppPaths::makePrivateDir(_folder);
    if (!_collector) {
        _collector = new QTimer(this);
        _collector->setInterval(kCollectIntervalMs);
        connect(_collector, &QTimer::timeout, this, &FileHost::_gc);
        _collector->start();
    }
    logDev(QStringLiteral("server port=%1").arg(_port));
    co_return _port;
}

// The parameters are taken by value because they must survive the suspension at start(). The copy
// is finished before the entry is listed, so a failed copy throws with _files unchanged.
QCoro::Task<HostedFile> FileHost::registerFile(QString sourcePath, QString name, std::optional<QString> resourceId)
{
    co_await start();
    if (!isPlainName(name))
        throw ArgumentError(QStringLiteral("not a plain file name: ") + name);
    static const QRegularExpression pageId(QStringLiteral("^[0-9a-fA-F]{6,32}$"));
    // Lower case matters: _onRequest accepts only lower-case ids and _indexOf compares exactly, so
    // a page id "AB12CD" becomes "ab12cd". 16 random bytes give 32 digits.
    const QString id = resourceId && pageId.match(*resourceId).hasMatch()
                           ? resourceId->toLower()
                           : QString::fromLatin1(secureRandomBytes(16).toHex());
    const QString dir = _folder + QLatin1Char('/') + id;
    if (!QDir().mkpath(dir))
        throw Failure(QStringLiteral("cannot create ") + dir);
    const QString copy = dir + QLatin1Char('/') + name;
    copyReplacing(sourcePath, copy);

    HostedFile file{id, name, copy, _mimeOf(name), Clock::current().nowMs() + kLifetimeMs};
    // Registering an id again replaces its entry, so an id is listed at most once, and the entry
    // moves to the end.
    if (const qsizetype at = _indexOf(id); at >= 0)
        _files.removeAt(at);
    _files.append(file);
    logDev(QStringLiteral("register %1 (%2)").arg(name, id));
    co_return file;
}

QString FileHost::urlOf(const HostedFile &file, const QString &address) const
{
    // Leaving !*'() unescaped matches JavaScript's encodeURIComponent: "a b(1).png" becomes
    // "a%20b(1).png".
    return QStringLiteral("http://%1:%2/f/%3/").arg(address).arg(_port).arg(file.id)
           + QString::fromLatin1(QUrl::toPercentEncoding(file.name, "!*'()"));
}

std::optional<HostedFile> FileHost::lookup(const QString &id)
{
    const qsizetype at = _indexOf(id);
    if (at < 0)
        return std::nullopt;
    // The stored entry is changed before it is copied out, so the caller sees the new expiry too.
    _files[at].expiresMs = Clock::current().nowMs() + kLifetimeMs;
    return _files[at];
}

qsizetype FileHost::_indexOf(const QString &id) const
{
    for (qsizetype i = 0; i < _files.size(); ++i)
        if (_files[i].id == id)
            return i;
    return -1;
}

void FileHost::_gc()
{
    const qint64 now = Clock::current().nowMs();
    // Removal shifts the next entry into place i, so the index advances only past entries that are
    // kept. An entry expiring exactly now is kept.
    for (qsizetype i = 0; i < _files.size();) {
        // A copy, not a reference: path, name and id are still needed after the entry is removed.
        const HostedFile file = _files[i];
        if (file.expiresMs >= now) {
            ++i;
            continue;
        }
        _files.removeAt(i);
        QFile::remove(file.path); // a copy still being read stays behind; its folder always does
        logDev(QStringLiteral("expired %1 (%2)").arg(file.name, file.id));
    }
}

std::optional<QString> FileHost::_servablePath(const QString &id) const
{
    const qsizetype at = _indexOf(id);
    if (at < 0)
        return std::nullopt;
    // After resolving links the copy must still lie inside the host folder, by whole components.
    const QString root = QFileInfo(_folder).canonicalFilePath();
    const QFileInfo copy(_files[at].path);
    const QString resolved = copy.canonicalFilePath();
    // The added slash keeps a sibling such as "/tmp/gp_file_host2" from passing as
    // "/tmp/gp_file_host". canonicalFilePath gives an empty text for a path that does not exist,
    // so a deleted copy ends here.
    if (root.isEmpty() || resolved.isEmpty() || !resolved.startsWith(root + QLatin1Char('/')) || !copy.isFile())
        return std::nullopt;
    return resolved;
}

QCoro::Task<> FileHost::_onRequest(const HttpRequest &request, HttpResponse &response)
{
    // "/f/ab12cd/a.png" splits into "f", "ab12cd" and "a.png". Only the first two are checked; the
    // name in the URL selects nothing.
    const QList<QByteArray> segments = request.path.mid(1).split('/');
    static const QRegularExpression idForm(QStringLiteral("^[0-9a-f]{6,32}$"));
    if (request.method != "GET" || !request.path.startsWith('/') || segments.size() < 2 || segments[0] != "f"
        || !idForm.match(QString::fromLatin1(segments[1])).hasMatch()) {
        response.send(404, {}, {});
        co_return;
    }
    const QString id = QString::fromLatin1(segments[1]);
    const std::optional<QString> path = _servablePath(id);
    QFile file(path.value_or(QString()));
    if (!path || !file.open(QIODevice::ReadOnly)) {
        response.send(404, {}, {});
        co_return;
    }
    const qint64 size = file.size();
    // Both bounds of an answer are inclusive: 0 to 499 sends 500 bytes below, and an end before
    // the start sends no body.
    ByteRangeAnswer answer = wholeBody(size);
    // A Range header for which parseByteRange gives nothing leaves the whole-body answer in place.
    if (request.hasHeader("Range"))
        if (const auto numbers = parseByteRange(request.header("Range")))
            answer = resolveByteRange(size, *numbers);
    // The index is valid because _servablePath has just found the id and nothing was awaited
    // since. Once sendFile suspends, _gc may remove the entry, so do not look it up after that
    // point.
    if (!setRangeHead(response, answer, _files[_indexOf(id)].mime.toLatin1()))
        co_return;
    // A reader that stops taking bytes is dropped by the server's stall limit.
    if (answer.end >= answer.start)
        co_await response.sendFile(file.handle(), answer.start, answer.end - answer.start + 1);
    response.end();
}

QString FileHost::_mimeOf(const QString &name)
{
    static const QHash<QString, QString> table = {
        {QStringLiteral(".jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral(".jpeg"), QStringLiteral("image/jpeg")},
        {QStringLiteral(".png"), QStringLiteral("image/png")},
        {QStringLiteral(".gif"), QStringLiteral("image/gif")},
        {QStringLiteral(".webp"), QStringLiteral("image/webp")},
        {QStringLiteral(".mp4"), QStringLiteral("video/mp4")},
        {QStringLiteral(".webm"), QStringLiteral("video/webm")},
        {QStringLiteral(".mp3"), QStringLiteral("audio/mpeg")},
        {QStringLiteral(".wav"), QStringLiteral("audio/wav")},
    };
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString fallback = QStringLiteral("application/octet-stream");
    // "Clip.MP4" looks up ".mp4"; "a.tar.gz" looks up ".gz", which is not in the table and gives
    // the fallback.
    return dot < 0 ? fallback : table.value(name.mid(dot).toLower(), fallback);
}

QCoro::Task<QString> FileHost::retainResource(QString path, QString id)
{
    if (!isPlainName(id))
        throw ArgumentError(QStringLiteral("not a plain folder name: ") + id);
    const QString dir = AppPaths::appSupportDir() + QStringLiteral("/history_resources/") + id;
    if (!QDir().mkpath(dir))
        throw Failure(QStringLiteral("cannot create ") + dir);
    const QString target = dir + QLatin1Char('/') + baseName(path);
    // A path that already is the kept copy is returned as it stands, so calling again with the
    // result copies nothing.
    if (path != target)
        copyReplacing(path, target);
    co_return target;
}

std::optional<quint32> FileHost::_ipv4Int(const QString &address)
{
    const QStringList parts = address.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    quint32 value = 0;
    for (const QString &part : parts) {
        bool ok = false;
        const int n = part.toInt(&ok);
        if (!ok || n < 0 || n > 255)
            return std::nullopt;
        value = (value << 8) | quint32(n);
    }
    return value;
}

QCoro::Task<QString> FileHost::lanIpFor()
{
    // Without peers there is no subnet to match, so the interface-name order decides.
    co_return co_await lanIpForAny({});
}

QCoro::Task<QString> FileHost::lanIpForAny(QStringList peers, std::optional<QString> preferredIp)
{
    static const QRegularExpression preferred(QStringLiteral("^(wlan|eth|en|ap|wifi)"));
    static const QRegularExpression penalised(QStringLiteral("(rmnet|ccmni|pdp|dummy|p2p|usb|rndis)"));
    struct Local {
        Ipv4Address entry;
        int nameScore = 0;
    };
    QList<Local> locals;
    for (const Ipv4Address &entry : listAddresses()) {
        const QString lower = entry.interfaceName.toLower();
        // Both patterns can match and cancel out: "wlan-usb0" gets 0. Only the first is tied to
        // the start, so "p2p-wlan0" gets -20.
        int score = 0;
        if (preferred.match(lower).hasMatch())
            score += 20;
        if (penalised.match(lower).hasMatch())
            score -= 20;
        locals.append({entry, score});
    }
    if (locals.isEmpty())
        co_return QStringLiteral("127.0.0.1");

    QString best = locals.first().entry.address;
    // Stays this low when no peer has four dotted parts, which leaves the choice to the name order
    // at the end.
    int bestScore = -10000;
    for (const QString &peer : std::as_const(peers)) {
        const QStringList peerParts = peer.split(QLatin1Char('.'));
        if (peerParts.size() != 4)
            continue;
        for (const Local &local : std::as_const(locals)) {
            const QStringList parts = local.entry.address.split(QLatin1Char('.'));
            if (parts.size() != 4)
                continue;
            int score = local.nameScore;
            if (preferredIp && local.entry.address == *preferredIp)
                score += 30;
            const int p = local.entry.prefixLength;
            if (p >= 0 && p <= 32) {
                const auto a = _ipv4Int(local.entry.address);
                const auto b = _ipv4Int(peer);
                // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask
                // separately; prefix 24 gives 0xFFFFFF00.
                const quint32 mask = p == 0 ? 0 : quint32(0xFFFFFFFFu << (32 - p));
                if (a && b && (*a & mask) == (*b & mask))
                    score += 200 + p;
            } else if (parts.mid(0, 3) == peerParts.mid(0, 3)) {
                // Without a usable prefix length, equal leading numbers stand in for the subnet:
                // three score 200, two score 100.
                score += 200;
            } else if (parts.mid(0, 2) == peerParts.mid(0, 2)) {
                score += 100;
            }
            // Strictly greater, so on a tie the pair met first wins.
            if (score > bestScore) {
                bestScore = score;
                best = local.entry.address;
            }
        }
    }
    if (bestScore >= 0)
        co_return best;
    // The stable sort keeps the order of listAddresses among equal name scores.
    std::stable_sort(locals.begin(), locals.end(),
                     [](const Local &a, const Local &b) { return a.nameScore > b.nameScore; });
    co_return locals.first().entry.address;
}
