/*
 * Turns links in the program's arguments into pending requests and registers the scheme with the
 * desktop. handleArguments picks out links of the scheme, _handle sorts them into commands and
 * screen requests, and _store starts a coroutine that saves the value and then calls
 * remoteLinkHook. Nothing waits for that save, so handleArguments can return before the value is
 * stored. init handles the links first and registers afterwards.
 */
#include "core/links/deep_link.h"

#include "base/run_log.h"
#include "base/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/autostart.h"
#include "platform/child_process.h"
#include "platform/preference_store.h"

#include <QDir>
#include <QFileInfo>

#include <memory>

std::function<void()> DeepLink::remoteLinkHook;

namespace {

constexpr qsizetype kMaxCommandLength = 16384;
const char *const kSchemeEntryLines = "NoDisplay=true\nMimeType=x-scheme-handler/glimmerpane;\n";
// parseRemoteCommand accepts only these names, so a new kind of command has to be added here to
// work through a link.
const char *const kLinkCommandKeys[] = {"screen", "web",  "plugin",   "control", "image", "video",
                                        "audio",  "text", "document", "speech",  "bgm"};

bool isLinkOfScheme(const QUrl &uri)
{
    return uri.isValid() && uri.scheme().compare(QStringLiteral("glimmerpane"), Qt::CaseInsensitive) == 0;
}

bool isRemoteLink(const QUrl &uri)
{
    return isLinkOfScheme(uri) && uri.host().compare(QStringLiteral("remote"), Qt::CaseInsensitive) == 0;
}

bool isCommandPath(const QUrl &uri)
{
    // The comparison is exact and case-sensitive; a remote link with another path, even "/run/",
    // is treated as a screen request by _handle.
    const QString path = uri.path();
    return path == QStringLiteral("/run") || path == QStringLiteral("/command");
}

// Takes its arguments by value because _store does not await it, and references could dangle once
// the save suspends.
QCoro::Task<> storeThenCallHook(QString key, Json value)
{
    try {
        co_await PreferenceStore::instance().setString(key, jsonText(value));
    } catch (...) {
        co_return; // the pending value is lost; the link is not repeated
    }
    // Called after the save so that the receiver can read the stored value; a hook set while the
    // save was running is used as well.
    if (DeepLink::remoteLinkHook)
        DeepLink::remoteLinkHook();
}

} // namespace

QString DeepLink::queryValue(const QUrl &uri, const QString &name)
{
    QString value;
    // The query stays encoded until it is split, so an encoded "&" or "=" inside a value does not
    // cut it: "command=a%26b+c" gives "a&b c".
    const QString query = uri.query(QUrl::FullyEncoded);
    for (const QString &pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        QString key = eq < 0 ? pair : pair.left(eq);
        QString raw = eq < 0 ? QString() : pair.mid(eq + 1);
        // Plus signs become blanks before percent-decoding; the other way round, an encoded plus
        // (%2B) would also turn into a blank.
        key.replace(QLatin1Char('+'), QLatin1Char(' '));
        raw.replace(QLatin1Char('+'), QLatin1Char(' '));
        if (QUrl::fromPercentEncoding(key.toUtf8()) == name)
            value = QUrl::fromPercentEncoding(raw.toUtf8());
    }
    return value;
}

std::optional<Json> DeepLink::parseRemoteCommand(const QUrl &uri)
{
    if (!isRemoteLink(uri) || !isCommandPath(uri))
        return std::nullopt;
    const QString text = queryValue(uri, QStringLiteral("command"));
    // The limit applies to the decoded text, counted in UTF-16 units, and is tested before
    // parsing.
    if (text.isEmpty() || text.size() > kMaxCommandLength)
        return std::nullopt;
    std::optional<Json> command = parseJson(text);
    // Exactly one member is required, which makes begin() valid below and leaves no doubt which
    // command is meant. Only its name is checked, not its value.
    if (!command || !command->is_object() || command->size() != 1)
        return std::nullopt;
    const std::string &key = command->begin().key();
    for (const char *accepted : kLinkCommandKeys) {
        if (key == accepted)
            return command;
    }
    return std::nullopt;
}

void DeepLink::_store(const QString &key, const Json &value)
{
    storeThenCallHook(key, value);
}

void DeepLink::_handle(const QUrl &uri)
{
    if (!isRemoteLink(uri))
        return;
    const QString id = queryValue(uri, QStringLiteral("id"));
    if (id.isEmpty())
        return;
    if (isCommandPath(uri)) {
        std::optional<Json> command = parseRemoteCommand(uri);
        // A rejected command ends here and does not fall through to become a screen request.
        if (!command)
            return;
        RunLog::writeDev(QStringLiteral("[LINK] remote command pending id=") + id);
        _store(QStringLiteral("remote.pendingCommand"), Json{{"id", id.toStdString()}, {"command", *command}});
        return;
    }
    const QString lip = queryValue(uri, QStringLiteral("lip"));
    RunLog::writeDev(QStringLiteral("[LINK] glimmerpane://remote id=") + id + QStringLiteral(" lip=") + lip);
    // lip may be empty and is stored even then; only id is required.
    _store(QStringLiteral("remote.pendingScreen"), Json{{"id", id.toStdString()}, {"lip", lip.toStdString()}});
}

void DeepLink::handleArguments(const QStringList &arguments)
{
    for (const QString &argument : arguments) {
        // Links typed or pasted by hand carry raw braces, quotes and blanks; those are encoded
        // here rather than dropping the link.
        const QUrl uri(argument, QUrl::TolerantMode);
        if (isLinkOfScheme(uri))
            _handle(uri);
    }
}

QCoro::Task<> DeepLink::init(QStringList arguments)
{
    // Done before registration, so a link does not wait for the external command, which may take
    // up to ten seconds.
    handleArguments(arguments);
    co_await _registerWindowsProtocol();
}

QString DeepLink::desktopEntryPath()
{
    // The file name must stay the same as the one passed to xdg-mime, which refers to the entry by
    // that name.
    return AppPaths::dataHome() + QStringLiteral("/applications/glimmerpane.desktop");
}

QCoro::Task<> DeepLink::_registerWindowsProtocol()
{
    const QString path = desktopEntryPath();
    // Each failing step here just returns, as links in the arguments have already been handled
    // without the registration.
    if (!QDir().mkpath(QFileInfo(path).path()))
        co_return;
    // The whole link is handed over as one argument.
    const QString exec = Autostart::quoteExecArgument(AppPaths::programPath()) + QStringLiteral(" %u");
    const QByteArray extra = QByteArray(kSchemeEntryLines);
    const QByteArray entry = Autostart::desktopEntry(QStringLiteral("Glimmerpane"), exec, extra);
    // Written at every start: an entry that is already right is left alone.
    if (!fileHolds(path, entry) && !writeFileAtomically(path, entry, 0644).isEmpty())
        co_return;
    // Held in the coroutine's frame, so the process object outlives both waits below.
    auto process = std::make_unique<ChildProcess>();
    QStringList arguments;
    arguments << QStringLiteral("default") << QStringLiteral("glimmerpane.desktop")
              << QStringLiteral("x-scheme-handler/glimmerpane");
    if (!co_await process->start(QStringLiteral("xdg-mime"), arguments))
        co_return;
    co_await process->waitForExit(10000);
    RunLog::writeDev(QStringLiteral("[LINK] protocol registered: glimmerpane://"));
}
