// Where this machine's identity seeds come from: the machine id, the host name, the system's
// secure random source.
#pragma once

#include <cstddef>
#include <string>

namespace mv {

// The machine id of /etc/machine-id, then /var/lib/dbus/machine-id; empty when neither holds one.
std::string read_machine_guid();
// Same, from the given files in order; the first line of the first file that has one.
std::string read_machine_guid_from(const char *const *paths, std::size_t count);

std::string host_name();

// Fills buf from getrandom(2); false when the kernel cannot give the bytes.
bool secure_random_bytes(void *buf, std::size_t len);

} // namespace mv
