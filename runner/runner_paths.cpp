/*
 * Finds out which program this is and which one started it, from the /proc links, and decides
 * whether a renderer copy may run. rendererCopyMayRun() derives the expected Console path from its
 * own path, and ParentIsConsole() compares that with the parent's program once both are resolved.
 * Failures travel as empty strings, and an empty path on either side counts as no match.
 */
#include "runner_paths.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace {

std::string readLink(const std::string &link)
{
    std::string buffer(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // readlink() cuts a long target without an error, so a completely filled buffer counts as a
    // failure.
    if (length <= 0 || size_t(length) >= buffer.size())
        return {};
    buffer.resize(size_t(length));
    return buffer;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

} // namespace

std::string ModulePath()
{
    return readLink("/proc/self/exe");
}

std::string FileNamePart(const std::string &path)
{
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ParentFolder(const std::string &path)
{
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string FullPath(const std::string &path)
{
    if (path.empty())
        return {};
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return {};
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::string ParentImagePath()
{
    const pid_t parent = ::getppid();
    if (parent <= 1)
        return {};
    // An ended parent leaves us re-parented to init or a subreaper, whose path never matches.
    return readLink("/proc/" + std::to_string(parent) + "/exe");
}

bool ParentIsConsole(const std::string &expectedPath)
{
    const std::string parent = FullPath(ParentImagePath());
    const std::string expected = FullPath(expectedPath);
    // File names on this system are case-sensitive, so the paths must match exactly.
    return !parent.empty() && !expected.empty() && parent == expected;
}

bool rendererCopyMayRun(const std::string &modulePath)
{
    // Case is folded here, so "Renderer" is held to the rule as well.
    if (lower(FileNamePart(modulePath)) != "renderer")
        return true;
    // For /opt/gp/renderer/Renderer this gives /opt/gp/renderer/../console/Console, which
    // FullPath() turns into /opt/gp/console/Console.
    return ParentIsConsole(ParentFolder(modulePath) + "/../console/Console");
}
