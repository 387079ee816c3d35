#include "core/content/cloud_hosts.h"

#ifndef GP_CLOUD_APP_HOST
#define GP_CLOUD_APP_HOST "https://app.morvane.com"
#endif

namespace {
QString &applicationHost()
{
    static QString host = QStringLiteral(GP_CLOUD_APP_HOST);
    return host;
}
} // namespace

QString cloudApplicationHost()
{
    return applicationHost();
}

void setCloudApplicationHost(const QString &origin)
{
    QString host = origin;
    while (host.endsWith(u'/'))
        host.chop(1);
    applicationHost() = host;
}
