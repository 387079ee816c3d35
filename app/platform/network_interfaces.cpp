/*
 * Walks the interfaces and their addresses and keeps one entry per IPv4 address, so an interface
 * with two addresses appears twice.
 */
#include "platform/network_interfaces.h"

#include <QNetworkInterface>

QList<Ipv4Address> listIpv4Addresses()
{
    QList<Ipv4Address> found;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        if (interface.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            // Tested per address too, since a 127.x.x.x address can also be set on an interface
            // that is not flagged as loopback.
            if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback())
                continue;
            found.append({interface.name(), ip.toString(), entry.prefixLength()});
        }
    }
    return found;
}
