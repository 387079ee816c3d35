// The bridge's file operations: local files picked by the user and offered to the screens on the
// network through the LAN file host.
#include "remote/remote_bridge.h"

#include "base/app_paths.h"
#include "base/failure.h"
#include "base/run_log.h"
#include "core/remote/file_host.h"
#include "remote/remote_shell_page.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

#include "platform/window_control.h"

namespace {

Json failed(const char *error)
{
    return Json{{"ok", false}, {"error", error}};
}

QString textOf(const Json &request, const char *key)
{
    const Json *value = jsonMember(request, key);
    return value && !value->is_null() ? textForm(*value) : QString();
}

// Makes two spellings of one path equal: absolute, with "." and ".." folded and in lower case, so
// "/A/x/../B.png" becomes "/a/b.png". Use it for comparing only, not for opening a file.
QString comparable(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath()).toLower();
}

// The peers of a call: its text "targetIps", then "lip".
QStringList peersOf(const Json &request)
{
    QStringList peers;
    // Entries that are not text are skipped, and a "targetIps" that is no array counts as empty.
    // Duplicates are kept.
    if (const Json *targets = jsonMember(request, "targetIps"); targets && targets->is_array()) {
        for (const Json &target : *targets) {
            if (target.is_string())
                peers << qstr(target);
        }
    }
    if (const QString lip = textOf(request, "lip"); !lip.isEmpty())
        peers << lip;
    return peers;
}

std::optional<QString> preferredOf(const Json &request)
{
    // An empty text counts as no preference, the same as a missing one.
    const QString preferred = textOf(request, "preferredIp");
    return preferred.isEmpty() ? std::nullopt : std::optional<QString>(preferred);
}

const QStringList kDocuments{QStringLiteral("pdf"), QStringLiteral("doc"),  QStringLiteral("docx"),
                             QStringLiteral("ppt"), QStringLiteral("pptx"), QStringLiteral("txt")};
const QStringList kAudioVideo{QStringLiteral("mp3"),  QStringLiteral("wav"), QStringLiteral("m4a"),
                              QStringLiteral("aac"),  QStringLiteral("ogg"), QStringLiteral("flac"),
                              QStringLiteral("mp4"),  QStringLiteral("mov"), QStringLiteral("mkv"),
                              QStringLiteral("webm"), QStringLiteral("m4v")};
const QStringList kImages{QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                          QStringLiteral("gif"), QStringLiteral("webp"), QStringLiteral("svg")};

} // namespace

// Turns the page's list of types into one dialog filter. The tests run from combinations to single
// types, so their order matters: "image" with "video" must be met before either alone. For
// example, ["image","video"] gives "media", and ["image"] gives "custom" with the image
// extensions.
RemoteBridge::Filter RemoteBridge::filterFor(const Json &types)
{
    QStringList kinds;
    if (types.is_array()) {
        for (const Json &type : types) {
            if (type.is_string())
                kinds << qstr(type);
        }
    } else {
        // A call without a list of types is offered images and videos. An empty list is different:
        // it names nothing and ends at the last line, with no extensions.
        kinds = {QStringLiteral("image"), QStringLiteral("video")};
    }
    const auto named = [&kinds](const char *kind) { return kinds.contains(QLatin1String(kind)); };
    if (named("audio") && named("video"))
        return {QStringLiteral("custom"), named("document") ? kDocuments : kAudioVideo};
    if (named("audio"))
        return {QStringLiteral("audio"), named("document") ? kDocuments : QStringList()};
    if (named("document"))
        return {QStringLiteral("custom"), kDocuments};
    if (named("image") && named("video"))
        return {QStringLiteral("media"), {}};
    if (named("video"))
        return {QStringLiteral("video"), {}};
    if (named("image"))
        return {QStringLiteral("custom"), kImages};
    // No extensions and the kind "custom" leave the dialog without a filter.
    return {QStringLiteral("custom"), {}};
}

// The dialog functions return only when the user is done, so this coroutine never suspends, and
// lifting and restoring the window's topmost state frame the dialog exactly. An always-on-top
// window could otherwise cover the dialog.
QCoro::Task<QStringList> RemoteBridge::_withPickerTopmost(QString kind, QStringList extensions, bool multiple)
{
    QWidget *window = _page ? _page->window() : nullptr;
    if (window)
        setAlwaysOnTop(window, false);
    QString filter;
    // Given extensions win over the kind: "pdf" and "doc" make "Files (*.pdf *.doc)". The kind is
    // looked at only when the list is empty.
    if (!extensions.isEmpty())
        filter = QStringLiteral("Files (*.") + extensions.join(QStringLiteral(" *.")) + QLatin1Char(')');
    else if (kind == QLatin1String("audio"))
        filter = QStringLiteral("Audio (*.mp3 *.wav *.m4a *.aac *.ogg *.flac)");
    else if (kind == QLatin1String("video"))
        filter = QStringLiteral("Video (*.mp4 *.mov *.mkv *.webm *.m4v)");
    else if (kind == QLatin1String("media"))
        filter = QStringLiteral("Images and videos (*.jpg *.jpeg *.png *.gif *.webp *.mp4 *.mov *.mkv *.webm *.m4v)");
    QStringList chosen = multiple ? QFileDialog::getOpenFileNames(window, {}, {}, filter)
                                  : QStringList{QFileDialog::getOpenFileName(window, {}, {}, filter)};
    // A cancelled single-file dialog returns one empty text; removing it gives callers an empty
    // list for either form of the dialog.
    chosen.removeAll(QString());
    if (window)
        setAlwaysOnTop(window, true);
    co_return chosen;
}

// Guards the paths that a page names itself in _serveFile and _retainResource. The picked set is
// filled by _pickFile and belongs to this bridge, so a path picked through another bridge is not
// known here.
bool RemoteBridge::_mayServe(const QString &path) const
{
    const QString wanted = comparable(path);
    for (const QString &picked : pickedPaths) {
        if (comparable(picked) == wanted)
            return true;
    }
    const QString kept = comparable(AppPaths::appSupportDir() + QStringLiteral("/history_resources"));
    // The slash limits the match to the inside of the folder: "history_resources2/a" does not
    // pass, nor does the folder itself. Since ".." is already folded, "history_resources/../a"
    // does not pass either.
    return wanted.startsWith(kept + QLatin1Char('/'));
}

// Each picked file is registered with the LAN file host and described to the page with an address
// the peers can use. Closing the dialog gives "cancelled"; an exception is logged in full, but the
// page sees just "denied".
QCoro::Task<Json> RemoteBridge::_pickFile(Json request)
{
    QPointer<RemoteBridge> self(this);
    const Filter filter = filterFor(request.value("types", Json()));
    const Json *multiple = jsonMember(request, "multiple");
    try {
        // Several files are allowed only for a boolean true; 1 or "true" still opens the
        // single-file dialog.
        const QStringList chosen = co_await picker(filter.kind, filter.extensions,
                                                   multiple && multiple->is_boolean() && multiple->get<bool>());
        if (!self || chosen.isEmpty())
            co_return failed("cancelled");
        const auto peers = peersOf(request);
        const auto preferred = preferredOf(request);
        // Found once for the whole selection, so all files of a call get addresses on the same
        // local IP.
        const QString lanIp = co_await FileHost::lanIpForAny(peers, preferred);
        Json files = Json::array();
        for (const QString &path : chosen) {
            const QString fileName = QFileInfo(path).fileName();
            const HostedFile hosted = co_await FileHost::instance().registerFile(path, fileName);
            // Each registration may suspend, and the bridge can be gone afterwards; the set below
            // is its member.
            if (!self)
                co_return failed("cancelled");
            // Remembering the path lets a later _serveFile or _retainResource of this page name it
            // again.
            pickedPaths.insert(path);
            files.push_back(Json{{"name", hosted.name.toStdString()},
                                 {"size", QFileInfo(hosted.path).size()},
                                 {"mime", hosted.mime.toStdString()},
                                 {"id", hosted.id.toStdString()},
                                 {"sourcePath", path.toStdString()},
                                 {"url", FileHost::instance().urlOf(hosted, lanIp).toStdString()},
                                 {"ttl", kServeTtl}});
        }
        co_return Json{{"ok", true}, {"files", files}};
    } catch (...) {
        RunLog::writeDev(QStringLiteral("[REMOTE] pickFile failed: ") + failureText(std::current_exception()));
        co_return failed("denied");
    }
}

// Renews the address of a file. An id the host still knows is enough, and its path is then not
// looked at. An unknown id needs a "path" that _mayServe accepts and that is an existing file.
QCoro::Task<Json> RemoteBridge::_serveFile(Json request)
{
    const Json *id = jsonMember(request, "id");
    if (!id || !id->is_string())
        co_return failed("not_found");
    FileHost &host = FileHost::instance();
    std::optional<HostedFile> hosted = host.lookup(qstr(*id));
    const QString path = textOf(request, "path");
    if (!hosted && !path.isEmpty() && _mayServe(path) && QFileInfo(path).isFile()) {
        QString name = textOf(request, "name");
        if (name.isEmpty())
            name = path.section(QLatin1Char('\\'), -1);
        // Cuts a given or derived name down to its last part for both kinds of separator:
        // "C:\a\b.png" and "/a/b.png" both become "b.png".
        name = name.section(QLatin1Char('\\'), -1).section(QLatin1Char('/'), -1);
        // Registered under the id of the request, so the page can keep using the id it holds.
        hosted = co_await host.registerFile(path, name, qstr(*id));
    }
    if (!hosted)
        co_return failed("not_found");
    const auto peers = peersOf(request);
    const auto preferred = preferredOf(request);
    const QString lanIp = co_await FileHost::lanIpForAny(peers, preferred);
    co_return Json{{"ok", true}, {"url", FileHost::instance().urlOf(*hosted, lanIp).toStdString()}, {"ttl", kServeTtl}};
}

// Unlike the other file operations, this one reports a refused path or id by throwing Failure, so
// its caller must be ready for that.
QCoro::Task<Json> RemoteBridge::_retainResource(Json request)
{
    const QString path = textOf(request, "path");
    const QString id = textOf(request, "id");
    if (!_mayServe(path))
        throw Failure(QStringLiteral("path not allowed"));
    // The id must be one plain name: separators and the two dot names, which would point to
    // another folder, are refused.
    if (id.isEmpty() || id.contains(QLatin1Char('/')) || id.contains(QLatin1Char('\\')) || id == QLatin1String(".")
        || id == QLatin1String(".."))
        throw Failure(QStringLiteral("invalid id"));
    const QString kept = co_await FileHost::retainResource(path, id);
    co_return Json{{"ok", true}, {"path", kept.toStdString()}};
}
