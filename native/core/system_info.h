// The host's IPv4 addresses for the network report.
#pragma once

#include <string>
#include <vector>

struct ifaddrs;

namespace mv {

// Dotted-decimal IPv4 addresses of this host's interfaces, loopback ones left out, in interface order.
std::vector<std::string> ipv4_addresses();
// The same over a given interface list (getifaddrs form).
std::vector<std::string> ipv4_addresses_from(const ifaddrs *list);

} // namespace mv
