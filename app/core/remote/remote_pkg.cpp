/*
 * Keeps an unpacked web package in the folder dir() names, taken from the archive beside the
 * program or from a download. ensureBundled writes the bundled files straight into the emptied
 * folder when the installed version is older or index.html is absent. checkUpdate asks the
 * functions in updateRoad for a newer edition and hands it to installEdition, which downloads,
 * checks and stages it before swapping folders. Both routes compare through compareVersions and
 * store the version under one preference key once the files are in place. They log their failures,
 * while installEdition itself throws.
 */
#include "core/remote/remote_pkg.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcoronetworkreply.h>

#include "base/app_paths.h"
#include "base/failure.h"
#include "base/json.h"
#include "base/run_log.h"
#include "core/content/local_server.h"
#include "platform/preference_store.h"

namespace {

const QString kVersionKey = QStringLiteral("remotePkgVersion");

void logDev(const QString &text)
{
    RunLog::writeDev(QStringLiteral("[PKG] ") + text);
}

// A version: numbers of the core, then pre-release identifiers (build metadata dropped).
struct SemanticVersion {
    QList<qint64> core;
    QStringList preRelease;

    // Empty text counts as version 0, so a package with no stored version compares below any
    // released version above 0. "1.4.0-beta.2+77" gives core 1, 4, 0 and pre-release "beta", "2".
    static SemanticVersion parse(const QString &text)
    {
        QString rest = text.trimmed();
        SemanticVersion v;
        if (rest.isEmpty()) {
            v.core = {0};
            return v;
        }
        // The build part goes first, since it may hold a dash of its own: "1.0.0+a-b" must not be
        // read as a pre-release.
        rest = rest.section(QLatin1Char('+'), 0, 0);
        const qsizetype dash = rest.indexOf(QLatin1Char('-'));
        const QString coreText = dash < 0 ? rest : rest.left(dash);
        if (dash >= 0) {
            v.preRelease = rest.mid(dash + 1).split(QLatin1Char('.'));
            // An empty identifier, as in "1.0-" or "1.0-a..b", is refused.
            if (v.preRelease.contains(QString()))
                throw FormatError(QStringLiteral("Invalid semantic version: ") + text);
        }
        // At most 15 digits, so toLongLong cannot overflow. A leading "v" or an empty part as in
        // "1..2" fails here too.
        static const QRegularExpression digits(QStringLiteral("^\\d{1,15}$"));
        for (const QString &part : coreText.split(QLatin1Char('.'))) {
            if (!digits.match(part).hasMatch())
                throw FormatError(QStringLiteral("Invalid semantic version: ") + text);
            v.core.append(part.toLongLong());
        }
        return v;
    }
};

// Gives -1, 0 or 1 in semantic version order and throws when either text cannot be parsed. For
// example 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta.2 < 1.0.0-beta.11 < 1.0.0.
int compareSemantic(const QString &a, const QString &b)
{
    const SemanticVersion x = SemanticVersion::parse(a);
    const SemanticVersion y = SemanticVersion::parse(b);
    for (qsizetype i = 0; i < std::max(x.core.size(), y.core.size()); ++i) {
        // A missing number counts as 0, so "2" equals "2.0.0".
        const qint64 p = x.core.value(i, 0);
        const qint64 q = y.core.value(i, 0);
        if (p != q)
            return p < q ? -1 : 1;
    }
    // With equal cores, the version without a pre-release part is the higher one.
    if (x.preRelease.isEmpty() != y.preRelease.isEmpty())
        return x.preRelease.isEmpty() ? 1 : -1;
    // Needs no bound of its own: the check inside returns as soon as either list runs out,
    // including when both are empty. When all shared identifiers are equal, the longer list is
    // higher.
    for (qsizetype i = 0;; ++i) {
        if (i >= x.preRelease.size() || i >= y.preRelease.size()) {
            if (x.preRelease.size() == y.preRelease.size())
                return 0;
            return x.preRelease.size() < y.preRelease.size() ? -1 : 1;
        }
        bool xNumeric = false;
        bool yNumeric = false;
        const qint64 p = x.preRelease[i].toLongLong(&xNumeric);
        const qint64 q = y.preRelease[i].toLongLong(&yNumeric);
        if (xNumeric && yNumeric && p != q)
            return p < q ? -1 : 1;
        // A numeric identifier ranks below a textual one: 1.0.0-2 comes before 1.0.0-rc.
        if (xNumeric != yNumeric)
            return xNumeric ? -1 : 1;
        // Mixed kinds have returned already, so here both are text; equal numbers simply go on to
        // the next identifier.
        if (!xNumeric) {
            const int c = QString::compare(x.preRelease[i], y.preRelease[i], Qt::CaseSensitive);
            if (c != 0)
                return c < 0 ? -1 : 1;
        }
    }
}

// Writes one file of the package, creating its folders.
void writeEntry(const QString &root, const QString &relative, const QByteArray &data)
{
    // Joined without any check, so relative must already have passed _relativePackagePath.
    const QString path = root + QLatin1Char('/') + relative;
    // An archive need not list its folders, so they are made from the file's own path.
    if (!QDir().mkpath(QFileInfo(path).path()))
        throw Failure(QStringLiteral("cannot create the folder of ") + path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        throw Failure(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Failure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

void removeWorkFolder(const QString &work)
{
    // The empty test matters: QDir takes an empty path as the current directory, which would then
    // be deleted.
    if (work.isEmpty() || !QFileInfo::exists(work))
        return;
    // Logged rather than thrown, because installEdition calls this while handling a failure that
    // must still reach its caller.
    if (!QDir(work).removeRecursively())
        logDev(QStringLiteral("temp cleanup failed: cannot remove ") + work);
}

QNetworkAccessManager &network()
{
    // Created on first use and kept until the process ends, so all downloads share one manager.
    static QNetworkAccessManager *manager = new QNetworkAccessManager;
    return *manager;
}

// The body of a plain GET: none for a status other than 200; a failure when it breaks off, comes
// short of its declared length, grows past the limit or takes longer than the limit.
QCoro::Task<std::optional<QByteArray>> download(QString url)
{
    QNetworkRequest request{QUrl(url)};
    // Redirects are followed, except from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = network().get(request);
    bool timedOut = false;
    bool tooLarge = false;
    QTimer limit;
    limit.setSingleShot(true);
    // The handlers refer to locals of this coroutine, which stay alive while it is suspended at
    // co_await reply.
    QObject::connect(&limit, &QTimer::timeout, reply, [&] {
        timedOut = true;
        reply->abort();
    });
    limit.start(RemotePkg::downloadTimeoutMs);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&](qint64 received, qint64) {
        // Measured on bytes received, so a server that declares no length is stopped as well. The
        // flag keeps abort() to a single call.
        if (received > RemotePkg::maxDownloadBytes && !tooLarge) {
            tooLarge = true;
            reply->abort();
        }
    });
    co_await reply;
    limit.stop();
    // Deferred deletion, because the coroutine may be resumed from one of the reply's own signals.
    // The reply stays readable below, as nothing there returns to the event loop before readAll.
    reply->deleteLater();
    // The flags come first: abort() also finishes the reply with an error, which would hide the
    // real reason.
    if (timedOut)
        throw Failure(QStringLiteral("Remote package download timed out"));
    if (tooLarge)
        throw FormatError(QStringLiteral("Remote package larger than %1 bytes").arg(RemotePkg::maxDownloadBytes));
    // Checked before error(), because Qt also reports a status such as 404 as an error. A reply
    // that never got a status reads as 0 and gives none too.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200)
        co_return std::nullopt;
    if (reply->error() != QNetworkReply::NoError)
        throw Failure(QStringLiteral("Remote package download failed: ") + reply->errorString());
    const QByteArray body = reply->readAll();
    const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
    if (declared.isValid() && declared.toLongLong() != body.size())
        throw Failure(QStringLiteral("Remote package download ended early (%1 of %2 bytes)")
                          .arg(body.size())
                          .arg(declared.toLongLong()));
    co_return body;
}

} // namespace

RemotePkg::UpdateRoad RemotePkg::updateRoad;
// Can be replaced, but must keep the -1, 0, 1 results: checkUpdate tests for exactly 1.
std::function<int(const QString &, const QString &)> RemotePkg::compareVersions = compareSemantic;

QString RemotePkg::dir()
{
    // The folder the loopback server serves under "/remote/".
    return LocalServer::remotePackageDir();
}

QString RemotePkg::bundledArchive()
{
    return AppPaths::programDir() + QStringLiteral("/assets/remote_pkg.zip");
}

QCoro::Task<QString> RemotePkg::localVersion()
{
    co_return PreferenceStore::instance().getString(kVersionKey).value_or(QString());
}

QCoro::Task<bool> RemotePkg::hasPackage()
{
    // index.html alone stands for an installed package; the other files are not checked.
    co_return QFileInfo(dir() + QStringLiteral("/index.html")).isFile();
}

// Turns a stored name into a relative path with forward slashes, or gives none. "js\app.js"
// becomes "js/app.js"; "/a", "a//b", "a/", "../a" and "C:a" give none, the first three because
// splitting leaves an empty part.
std::optional<QString> RemotePkg::_relativePackagePath(const QString &entryName)
{
    static const QRegularExpression drive(QStringLiteral("^[a-zA-Z]:"));
    if (entryName.isEmpty() || drive.match(entryName).hasMatch())
        return std::nullopt;
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList parts = entryName.split(separators);
    for (const QString &part : parts)
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") || part.contains(QChar(0)))
            return std::nullopt;
    return parts.join(QLatin1Char('/'));
}

QCoro::Task<> RemotePkg::ensureBundled()
{
    try {
        // The whole archive is read before anything is removed, so an unreadable one leaves the
        // installed package alone.
        const QList<PackageArchiveEntry> entries =
            readPackageArchive(readFile(bundledArchive()), /*verifyCrc=*/false, archiveLimits);
        QString version;
        for (const PackageArchiveEntry &entry : entries) {
            if (entry.kind != PackageArchiveEntry::Kind::file || entry.name != QLatin1String("manifest.json"))
                continue;
            const std::optional<Json> manifest = parseJson(entry.data);
            if (!manifest || !manifest->is_object())
                continue;
            if (const Json *v = jsonMember(*manifest, "version")) {
                if (!v->is_string())
                    throw FormatError(QStringLiteral("Remote package manifest version is not text"));
                version = qstr(*v);
            }
        }
        // Without a version there is nothing to compare or store, so the bundled archive is
        // ignored.
        if (version.isEmpty())
            co_return;
        const QString installed = co_await localVersion();
        // A newer downloaded package survives: installed 1.5.0 against bundled 1.4.2 stays. Equal
        // texts skip the parse, so even a version that cannot be parsed may match. Without
        // index.html the bundled files are installed whatever the stored version says.
        if (co_await hasPackage() && (installed == version || compareVersions(installed, version) >= 0))
            co_return;

        const QString target = dir();
        if (QFileInfo::exists(target) && !QDir(target).removeRecursively())
            throw Failure(QStringLiteral("cannot remove ") + target);
        if (!QDir().mkpath(target))
            throw Failure(QStringLiteral("cannot create ") + target);
        for (const PackageArchiveEntry &entry : entries) {
            // Drops any name containing "..", even "a..b.js". Here an unfit entry is skipped,
            // while installEdition refuses the whole archive.
            if (entry.kind != PackageArchiveEntry::Kind::file || entry.name.contains(QLatin1String("..")))
                continue;
            // Names that would leave the folder (absolute, a drive, empty parts) are skipped too.
            if (const std::optional<QString> relative = _relativePackagePath(entry.name))
                writeEntry(target, *relative, entry.data);
        }
        // Stored last, so a write that fails above leaves the earlier version on record.
        co_await PreferenceStore::instance().setString(kVersionKey, version);
        logDev(QStringLiteral("bundled %1 installed").arg(version));
    } catch (const std::exception &) {
        logDev(QStringLiteral("ensureBundled failed: ") + failureText(std::current_exception()));
    }
}

QCoro::Task<bool> RemotePkg::checkUpdate()
{
    try {
        // Both functions must be set; otherwise there is no source of updates and the answer is
        // false.
        if (!updateRoad.latestVersion || !updateRoad.package)
            co_return false;
        const std::optional<QString> announced = co_await updateRoad.latestVersion();
        if (!announced || announced->isEmpty())
            co_return false;
        // Only a strictly newer version goes on; equal and older ones end here.
        if (compareVersions(*announced, co_await localVersion()) != 1)
            co_return false;
        const std::optional<RemotePkgEdition> edition = co_await updateRoad.package(*announced);
        // Compared as text, so "1.5" announced and "1.5.0" delivered do not match.
        if (!edition || edition->version != *announced)
            co_return false;
        co_return co_await installEdition(*edition);
    } catch (const std::exception &) {
        logDev(QStringLiteral("checkUpdate failed: ") + failureText(std::current_exception()));
        co_return false;
    }
}

// Gives false when the download has no body to offer, true once the package is swapped in, and
// throws otherwise. Every check runs on the staged copy, so a bad download never touches the
// installed package.
QCoro::Task<bool> RemotePkg::installEdition(RemotePkgEdition edition)
{
    if (!AppPaths::makePrivateDir(AppPaths::appSupportDir()))
        throw Failure(QStringLiteral("cannot create ") + AppPaths::appSupportDir());
    QTemporaryDir workDir(AppPaths::appSupportDir() + QStringLiteral("/remote_pkg_update_XXXXXX"));
    // Removal is done by removeWorkFolder instead, on each way out of the try block, so that a
    // failed cleanup is logged.
    workDir.setAutoRemove(false);
    if (!workDir.isValid())
        throw Failure(QStringLiteral("cannot create a work folder: ") + workDir.errorString());
    const QString work = workDir.path();
    try {
        logDev(QStringLiteral("downloading %1 from %2").arg(edition.version, edition.downloadUrl));
        const std::optional<QByteArray> body = co_await download(edition.downloadUrl);
        if (!body) {
            removeWorkFolder(work);
            co_return false;
        }
        // The digest is required: an empty one never matches.
        const QString digest = QString::fromLatin1(QCryptographicHash::hash(*body, QCryptographicHash::Sha256).toHex());
        // toHex gives lower-case digits and the comparison is exact, so edition.sha256 must be 64
        // lower-case digits.
        if (edition.sha256.isEmpty() || digest != edition.sha256)
            throw FormatError(QStringLiteral("Remote package SHA-256 mismatch"));

        const QString zipPath = work + QStringLiteral("/package.zip");
        QSaveFile zip(zipPath);
        // QSaveFile puts the file at zipPath only on commit(); without it the read below would
        // find nothing.
        if (!zip.open(QIODevice::WriteOnly) || zip.write(*body) != body->size() || !zip.commit())
            throw Failure(QStringLiteral("cannot write ") + zipPath);
        const QList<PackageArchiveEntry> entries =
            readPackageArchive(readFile(zipPath), /*verifyCrc=*/true, archiveLimits);

        const QString staged = work + QStringLiteral("/staged");
        if (!QDir().mkpath(staged))
            throw Failure(QStringLiteral("cannot create ") + staged);
        for (const PackageArchiveEntry &entry : entries) {
            // Folders appear when writeEntry needs them, so an empty folder in the archive is not
            // created.
            if (entry.kind == PackageArchiveEntry::Kind::folder)
                continue;
            // Links and other special entries are refused like unsafe names: only files are unpacked.
            const std::optional<QString> relative =
                entry.kind == PackageArchiveEntry::Kind::file ? _relativePackagePath(entry.name) : std::nullopt;
            if (!relative)
                throw FormatError(QStringLiteral("Unsafe ZIP entry: ") + entry.name);
            writeEntry(staged, *relative, entry.data);
        }
        if (!QFileInfo(staged + QStringLiteral("/index.html")).isFile())
            throw FormatError(QStringLiteral("Remote package index.html is missing"));
        const std::optional<Json> manifest = parseJson(readFile(staged + QStringLiteral("/manifest.json")));
        if (!manifest)
            throw FormatError(QStringLiteral("Remote package manifest.json is not JSON"));
        const Json *version = jsonMember(*manifest, "version");
        // The manifest inside the package must name the same version that was asked for, since
        // that text is stored below.
        if (!version || !version->is_string() || qstr(*version) != edition.version)
            throw FormatError(QStringLiteral("Remote package manifest version mismatch"));

        _replacePackage(staged, dir(), work);
        // Stored after the swap, so a swap that throws leaves the earlier version on record.
        co_await PreferenceStore::instance().setString(kVersionKey, edition.version);
        logDev(QStringLiteral("updated to ") + edition.version);
        // This also deletes the replaced package, which _replacePackage moved into the work
        // folder.
        removeWorkFolder(work);
        co_return true;
    } catch (...) {
        removeWorkFolder(work);
        throw;
    }
}

// Swaps by two renames instead of copying, which needs work and packageDir on the same volume. The
// old package is moved to "previous" first, because the new one cannot be renamed onto a folder
// that is in use.
void RemotePkg::_replacePackage(const QString &staged, const QString &packageDir, const QString &work)
{
    const QString previous = work + QStringLiteral("/previous");
    bool movedAway = false;
    if (QFileInfo::exists(packageDir)) {
        if (!QDir().rename(packageDir, previous))
            throw Failure(QStringLiteral("cannot move %1 aside").arg(packageDir));
        movedAway = true;
    }
    if (QDir().rename(staged, packageDir))
        return;
    // Tries to put the old package back, but only if it was moved and nothing has taken its place.
    // The failure is thrown either way, so the caller does not store the new version.
    if (movedAway && !QFileInfo::exists(packageDir) && QFileInfo::exists(previous))
        QDir().rename(previous, packageDir);
    throw Failure(QStringLiteral("cannot move the new package to ") + packageDir);
}
