/*
 * Fills the hooks of RemotePkg with lambdas over the ApplicationUpdate queries. It has to run
 * before those hooks are used.
 */
#include "core/updates/remote_package_road.h"

#include "core/remote/remote_pkg.h"
#include "core/updates/application_update.h"

void connectRemotePackageRoad()
{
    RemotePkg::updateRoad.latestVersion = []() -> QCoro::Task<std::optional<QString>> {
        const std::optional<ApplicationEdition> edition = co_await ApplicationUpdate::latest();
        // value() alone would return an empty text for a missing package, which could not be told
        // from a version.
        if (!edition || !edition->packages.contains(QStringLiteral("remote")))
            co_return std::nullopt;
        co_return edition->packages.value(QStringLiteral("remote"));
    };
    RemotePkg::updateRoad.package = [](QString version) -> QCoro::Task<std::optional<RemotePkgEdition>> {
        const std::optional<ApplicationEdition> edition = co_await ApplicationUpdate::package(version);
        if (!edition)
            co_return std::nullopt;
        co_return RemotePkgEdition{edition->version, edition->downloadUrl, edition->sha256};
    };
    RemotePkg::compareVersions = &ApplicationUpdate::compareVersions;
}
