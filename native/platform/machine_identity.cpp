/*
 * Collects the raw material of the machine's identity from Linux files and system calls. The
 * machine id and host name come back as text, with empty meaning not found, while random bytes
 * report failure through a bool.
 */
#include "platform/machine_identity.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace mv {

std::string read_machine_guid_from(const char *const *paths, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        if (!read_whole_file(paths[i], text))
            continue;
        // Only the first line, and only a value that fits the 128 bytes the identity allows for it.
        const auto end = text.find_first_of("\r\n");
        if (end != std::string::npos)
            text.resize(end);
        if (!text.empty() && text.size() < 128)
            return text;
    }
    // An unreadable file, an empty first line or one of 128 bytes or more all fall through to the
    // next path.
    return {};
}

std::string read_machine_guid()
{
    static const char *const paths[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
    return read_machine_guid_from(paths, 2);
}

std::string host_name()
{
    char name[256] = {};
    // The limit of 255 keeps the last zero byte, so a cut name is still terminated.
    if (::gethostname(name, 255) != 0)
        return {};
    return name;
}

bool secure_random_bytes(void *buf, std::size_t len)
{
    auto p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        const ssize_t n = ::getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // getrandom may give fewer bytes than asked, so the loop goes on with the rest.
        p += n;
        len -= std::size_t(n);
    }
    return true;
}

} // namespace mv
