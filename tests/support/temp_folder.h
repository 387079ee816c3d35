// Private folders for tests, made in the test's own temporary folder ($TMPDIR: the test launcher makes
// one per test program and removes it when the program ends, however it ends; /tmp without it).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace gptest {

// A new folder "<prefix>-XXXXXX"; empty when it cannot be made.
inline std::string make_temp_folder(const std::string &prefix)
{
    const char *base = ::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

// A private folder for one test, removed with everything in it at the end.
struct TempFolder {
    std::string path = make_temp_folder("mv-test");
    TempFolder() = default;
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    ~TempFolder()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
};

} // namespace gptest
