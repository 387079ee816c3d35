#pragma once
// The device service's update road: the check that keeps an applicable edition pending and hands it
// to the user interface's hook, and the accept that stages the edition, starts the updater, closes
// the renderers and ends the Console.
#include "core/updates/application_edition.h"
#include "core/updates/ota_updater.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class ApplicationUpdater {
public:
    struct Host {
        // One line of the service log (tag "APP").
        std::function<void(const QString &text)> log;
        std::function<QCoro::Task<>()> closeRenderers;
        std::function<void(int code)> exitProcess;
    };

    explicit ApplicationUpdater(Host host);

    // Where the latest edition comes from (the cloud unless replaced).
    std::function<QCoro::Task<std::optional<ApplicationEdition>>()> fetchLatest;
    // Presents a pending edition; set by the user interface.
    std::function<void(const ApplicationEdition &)> updateHook;
    OtaUpdater ota;

    const std::optional<ApplicationEdition> &pending() const { return _pending; }

    // The applicable edition, now pending and presented, or nothing; never throws.
    QCoro::Task<std::optional<ApplicationEdition>> check();
    // Stages the pending edition, starts the updater, closes the renderers and ends the process.
    // Throws when no edition is pending or a step fails (the edition stays pending).
    QCoro::Task<> accept();
    void dismiss() { _pending.reset(); }

private:
    QCoro::Task<> _apply(ApplicationEdition edition);

    Host _host;
    std::optional<ApplicationEdition> _pending;
    bool _accepting = false;
};
