/*
 * Carries an update from check() to accept() through _pending. check() fills it and calls the
 * hook; accept() hands a copy to _apply(), which stages the package, starts the updater and ends
 * the process. dismiss() empties it.
 */
#include "core/updates/application_updater.h"

#include "base/failure.h"
#include "core/updates/application_update.h"

#include <QCoreApplication>

ApplicationUpdater::ApplicationUpdater(Host host) : fetchLatest(&ApplicationUpdate::latest), _host(std::move(host)) {}

QCoro::Task<std::optional<ApplicationEdition>> ApplicationUpdater::check()
{
    try {
        const std::optional<ApplicationEdition> edition = co_await fetchLatest();
        if (!edition || !ApplicationUpdate::shouldApply(*edition))
            co_return std::nullopt;
        // Set before the hook runs, so a hook that accepts at once finds the edition pending.
        _pending = edition;
        _host.log(QStringLiteral("application update available: ") + edition->version + QStringLiteral(" (forced=")
                  + (edition->forced ? QStringLiteral("true") : QStringLiteral("false")) + u')');
        if (updateHook)
            updateHook(*edition);
        co_return edition;
    } catch (...) {
        _host.log(QStringLiteral("application update check failed: ") + failureText(std::current_exception()));
        co_return std::nullopt;
    }
}

QCoro::Task<> ApplicationUpdater::accept()
{
    // Accepting nothing is a caller's mistake, not a success.
    if (!_pending)
        throw StateError(QStringLiteral("no application update pending"));
    if (_accepting)
        throw StateError(QStringLiteral("application update already under way"));
    _accepting = true;
    // Clears the flag on success and on a throw alike, so a failed update can be tried again.
    struct Done {
        bool &flag;
        ~Done() { flag = false; }
    } done{_accepting};
    try {
        // Passed by value: a dismiss() or another check() during the download does not change what
        // is being installed.
        co_await _apply(*_pending);
    } catch (...) {
        _host.log(QStringLiteral("application update failed: ") + failureText(std::current_exception()));
        throw;
    }
}

QCoro::Task<> ApplicationUpdater::_apply(ApplicationEdition edition)
{
    const std::optional<QString> staged = co_await ota.downloadAndStage(edition.downloadUrl, edition.sha256);
    if (!staged)
        throw StateError(QStringLiteral("application update download or package invalid"));
    _host.log(QStringLiteral("application update staged, restarting to apply"));
    // The script must be running before the Console goes. It waits about 60 seconds for this
    // process id, so closing the renderers has to fit into that time.
    co_await ota.applyAndRestart(*staged, QCoreApplication::applicationPid());
    co_await _host.closeRenderers();
    _host.exitProcess(0);
}
