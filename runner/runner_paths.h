#pragma once
// Who this program is and who started it: the renderer copy refuses to run unless the Console of
// its own installation started it.
#include <string>

// Full path of the running program (/proc/self/exe); empty on failure.
std::string ModulePath();
// The part after the last '/' or '\'; the whole path when it has neither.
std::string FileNamePart(const std::string &path);
// The part before the last '/' or '\'; empty when it has neither.
std::string ParentFolder(const std::string &path);
// Absolute, normalised form ("." and ".." resolved, symlinks followed); empty on failure.
std::string FullPath(const std::string &path);
// Program path of the parent process (/proc/<ppid>/exe); empty when it cannot be read.
std::string ParentImagePath();
// True only when both full paths are known and equal.
bool ParentIsConsole(const std::string &expectedPath);
// The rule itself: true when a program at this path may run (a renderer copy needs its Console).
bool rendererCopyMayRun(const std::string &modulePath);
