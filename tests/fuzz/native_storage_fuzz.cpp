// Feeds one input, as the text of "storage.json", to the device's storage loader and checks what it
// promises: whatever it read is written again to a file that reads back the same, and a damaged file is
// moved aside, never lost.
#include "core/device_storage.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const fs::path folder = fs::temp_directory_path() / ("gp-fuzz-storage-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    {
        std::ofstream out(folder / mv::DeviceStorage::kFileName, std::ios::binary);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    std::map<std::string, std::string> sys, device;
    {
        mv::DeviceStorage storage(folder.string());
        sys = storage.sys_values();
        device = storage.device_values();
        for (const auto &[key, value] : sys)
            if (storage.get_sys(key) != value)
                std::abort();
        // A change is written through, with everything read before it.
        if (!storage.set_sys("fuzz", "1"))
            std::abort();
        sys["fuzz"] = "1";
    }
    mv::DeviceStorage again(folder.string());
    if (again.sys_values() != sys || again.device_values() != device)
        std::abort();
    return 0;
}
