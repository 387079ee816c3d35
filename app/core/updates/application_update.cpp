/*
 * Builds the two cloud queries and holds the version rule that decides on an edition. latest() and
 * package() differ only in path and query members; both go through query(), which sends one GET
 * and leaves the verdict on status and body to parseApplicationEdition().
 */
#include "core/updates/application_update.h"

#include "core/content/cloud_hosts.h"
#include "core/http/http_client.h"
#include "core/updates/semantic_version.h"

#include <QUrlQuery>

namespace {

// Path and members are taken by value because the coroutine is suspended during the request, when
// the caller's temporaries are gone.
QCoro::Task<std::optional<ApplicationEdition>> query(QString path, QList<QPair<QString, QString>> members)
{
    QUrl url(cloudApplicationHost() + path);
    QUrlQuery query;
    query.setQueryItems(members);
    url.setQuery(query);
    const HttpAnswer answer = co_await HttpClient::request("GET", url, ApplicationUpdate::kQueryTimeoutMs);
    co_return parseApplicationEdition(answer.status, answer.body);
}

} // namespace

QCoro::Task<std::optional<ApplicationEdition>> ApplicationUpdate::latest()
{
    return query(QStringLiteral("/api/application/client/edition/"),
                 {{QStringLiteral("name"), QStringLiteral("glimmerpane")},
                  {QStringLiteral("client"), QStringLiteral("windows")}});
}

QCoro::Task<std::optional<ApplicationEdition>> ApplicationUpdate::package(QString version)
{
    return query(QStringLiteral("/api/application/client/package/"),
                 {{QStringLiteral("name"), QStringLiteral("glimmerpane")},
                  {QStringLiteral("client"), QStringLiteral("windows")},
                  {QStringLiteral("package"), QStringLiteral("remote")},
                  {QStringLiteral("code"), version}});
}

int ApplicationUpdate::compareVersions(const QString &a, const QString &b)
{
    return SemanticVersion::compare(SemanticVersion::parse(a), SemanticVersion::parse(b));
}

// Throws FormatError when the edition's version cannot be parsed. With 1.2.10 running, a forced
// 1.2.9 gives order -1 and applies; unforced it does not.
bool ApplicationUpdate::shouldApply(const ApplicationEdition &edition)
{
    const int order = compareVersions(edition.version, QString::fromLatin1(kRunningVersion));
    return edition.forced ? order != 0 : order == 1;
}
