#pragma once
// The machine's IPv4 addresses with the name of their interface and their prefix length.
#include <QList>
#include <QString>

struct Ipv4Address {
    QString interfaceName;
    QString address;
    // -1 when the system does not tell it.
    int prefixLength = -1;
};

// Every IPv4 address of every interface, link-local ones included and loopback ones left out, in the
// order in which the system lists interfaces and their addresses.
QList<Ipv4Address> listIpv4Addresses();
