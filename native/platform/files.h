// Whole-file reads and durable, owner-only writes.
#pragma once

#include <string>
#include <string_view>

namespace mv {

// Creates the folder and its missing parents; folders created here are 0700. True when it exists after.
bool make_private_dirs(const std::string &folder);

// Reads the whole file; false when it cannot be opened or read.
bool read_whole_file(const std::string &path, std::string &out);

// Writes bytes to path (truncating), 0600, and waits until they reach the disk.
bool write_private_file(const std::string &path, std::string_view bytes);

// Moves from onto to in one step and makes the move durable; a reader sees the old or the new file.
bool replace_file(const std::string &from, const std::string &to);

// Folder part of a path ("." when it has none).
std::string parent_folder(const std::string &path);

} // namespace mv
