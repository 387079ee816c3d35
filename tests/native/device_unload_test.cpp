// Unloading the library with a device the host never closed stops that device's threads first:
// their code goes away with the library.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "c_host.h"
#include "temp_folder.h"

namespace {

int thread_count()
{
    int n = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++n;
        }
        closedir(dir);
    }
    return n;
}

// Threads that were joined leave the process table a moment later; wait for that, with a deadline.
bool threads_return_to(int count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (thread_count() != count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(DeviceUnload, ClosesDevicesStillRegistered)
{
    const char *path = std::getenv("MV_LIBRARY");
    ASSERT_NE(path, nullptr);
    MvHost mv;
    char missing[512] = "";
    ASSERT_EQ(mv_host_load(&mv, path, missing, sizeof missing), 0) << missing;
    std::thread([] {}).join(); // a sanitizer's own helper thread starts with the first thread
    const int before = thread_count();

    gptest::TempFolder storage;
    uint64_t handle = mv.mv_device_new();
    ASSERT_EQ(mv.mv_device_set_storage_dir(handle, storage.path.c_str(), storage.path.size()), 0);
    ASSERT_EQ(mv.mv_device_setup(handle), 0);
    EXPECT_EQ(thread_count(), before + 5) << "worker, timer, housekeeping, watchdog and network";

    mv_host_unload(&mv);
    EXPECT_TRUE(threads_return_to(before)) << thread_count() << " threads, " << before << " before the device";
}

} // namespace
