/*
 * Reads whole files and writes them so that they last through a crash, using POSIX calls and bool
 * results. To update a file in one step, a caller writes a second file with write_private_file and
 * then moves it over the target with replace_file. The first call flushes the bytes and the second
 * flushes the folder entry, so the order matters.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace mv {
namespace {

// Flushes a folder's entries (the rename) to the disk.
bool sync_folder(const std::string &folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace

// Gives "/etc" for "/etc/x", "/" for "/x" and "." for "x".
std::string parent_folder(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Recurses up to the first folder that exists, then creates folders on the way back down.
bool make_private_dirs(const std::string &folder)
{
    if (folder.empty())
        return false;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const std::string parent = parent_folder(folder);
    // "/" and "." are their own parents; this test ends the recursion there.
    if (parent != folder && !make_private_dirs(parent))
        return false;
    // EEXIST covers a folder made by another process since the stat, and "a/b/" whose parent "a/b"
    // is the same folder; the second stat rejects a plain file.
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
        return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

bool read_whole_file(const std::string &path, std::string &out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A failed open leaves out untouched, but a failed read leaves the part read so far.
    out.clear();
    char buf[16384];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, std::size_t(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

bool write_private_file(const std::string &path, std::string_view bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A file left by an older version may have wider rights; it holds credentials.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += std::size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            ok = false;
    }
    if (ok)
        ok = ::fsync(fd) == 0;
    // close can still report a write error, so its result counts too.
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

bool replace_file(const std::string &from, const std::string &to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return false;
    // The rename happened; a failed folder sync only weakens durability, it does not undo the move.
    sync_folder(parent_folder(to));
    return true;
}

} // namespace mv
