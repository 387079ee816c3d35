/*
 * Builds the two JSON reports about the device and its host. The system report reads the identity
 * under the core lock and raises on text that is not UTF-8; the network report takes no lock
 * itself, gathers the interface addresses and replaces such text instead.
 */
#include "core/system_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <string_view>

#include "core/device.h"
#include "core/device_core.h"
#include "core/text_json.h"
#include "platform/machine_identity.h"

namespace mv {

std::vector<std::string> ipv4_addresses_from(const ifaddrs *list)
{
    std::vector<std::string> out;
    for (const ifaddrs *it = list; it; it = it->ifa_next) {
        // An interface without an address has a null pointer here, so that is tested before the
        // family is read.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto *address = reinterpret_cast<const sockaddr_in *>(it->ifa_addr);
        if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            continue;
        // Drops the whole 127.x.x.x range, not only 127.0.0.1.
        if (std::string_view(text).starts_with("127."))
            continue;
        out.emplace_back(text);
    }
    return out;
}

// A failed query gives an empty list, the same as a host with no address to report. The texts are
// copied out before the system's list is freed.
std::vector<std::string> ipv4_addresses()
{
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    std::vector<std::string> out = ipv4_addresses_from(list);
    ::freeifaddrs(list);
    return out;
}

// Also called while system_info_json() holds the core lock.
std::string MorvaneDevice::network_type()
{
    return "wifi";
}

std::string MorvaneDevice::system_info_json()
{
    std::lock_guard guard(core_->lock);
    // A reference into the shared identity, not a copy, so the lock has to stay held until the
    // report is built.
    const DeviceIdentity &id = core_->identity;
    json info = {{"id", id.device_id},         {"key", id.device_key},
                 {"secret", id.device_secret}, {"mode", id.mode},
                 {"bench", id.bench_id},       {"gateway", id.gateway_id},
                 {"master", id.master_id},     {"network", network_type()},
                 {"timezone", id.timezone},    {"sdk", id.sdk_name + " " + id.sdk_version}};
    // The role appears only in private mode; in other modes the member is absent, not empty.
    if (id.mode == "private")
        info["pvt"] = id.pvt_role;
    // Text that is not UTF-8 raises here; the export turns that into its failure code.
    return info.dump();
}

std::string MorvaneDevice::network_info_json()
{
    json ips = json::array();
    for (std::string &address : ipv4_addresses())
        ips.push_back(std::move(address));
    json info = json::object();
    info["hostname"] = host_name();
    info["ips"] = std::move(ips);
    info["type"] = network_type();
    return json_compact(info);
}

} // namespace mv
