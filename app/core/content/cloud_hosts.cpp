/*
 * Holds the cloud's two origins and the certificate file path as process-wide settings. Each lives
 * in a function-local static that the getter copies and the setter overwrites, so a change reaches
 * later reads only.
 */
#include "core/content/cloud_hosts.h"

#ifndef GP_CLOUD_APP_HOST
#define GP_CLOUD_APP_HOST "https://app.morvane.com"
#endif
#ifndef GP_CLOUD_WEB_HOST
#define GP_CLOUD_WEB_HOST "https://www.morvane.com"
#endif

namespace {
// Returns a reference so that getter and setter share one string; the environment is read once, on
// the first call.
QString &applicationHost()
{
    // The environment may point a run (or a test) at another origin.
    static QString host = qEnvironmentVariable("GP_CLOUD_APP_HOST", QStringLiteral(GP_CLOUD_APP_HOST));
    return host;
}

QString &webApiHost()
{
    static QString host = QStringLiteral(GP_CLOUD_WEB_HOST);
    return host;
}

QString &caFile()
{
    static QString path;
    return path;
}

QString withoutTrailingSlash(QString origin)
{
    while (origin.endsWith(u'/'))
        origin.chop(1);
    return origin;
}
} // namespace

QString cloudApplicationHost()
{
    return applicationHost();
}

void setCloudApplicationHost(const QString &origin)
{
    applicationHost() = withoutTrailingSlash(origin);
}

QString cloudWebApiHost()
{
    return webApiHost();
}

void setCloudWebApiHost(const QString &origin)
{
    webApiHost() = withoutTrailingSlash(origin);
}

QString cloudCaFile()
{
    return caFile();
}

void setCloudCaFile(const QString &path)
{
    caFile() = path;
}
