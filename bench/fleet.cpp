// Many devices in one process: N devices of the native library in private-broker mode against one
// private mosquitto. Prints the time until all are online, the process's RSS and threads per device,
// and the CPU the idle fleet uses.
//
//   fleet [devices]        (GP_FLEET_DIR: where the devices keep their storage, /tmp by default)
#include "morvane_device.h"

#include "mosquitto_broker.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

std::atomic<int> online{0};

void onState(uintptr_t, int32_t now, int32_t before)
{
    constexpr int32_t kOnline = 3;
    if (now == kOnline && before != kOnline)
        online.fetch_add(1);
    else if (before == kOnline && now != kOnline)
        online.fetch_sub(1);
}

// The online announcement asks the application for its state; a screen answers its work mode.
int32_t onFetch(uintptr_t, char *buffer, size_t capacity)
{
    static const std::string state = R"({"mode":"screen"})";
    if (buffer && capacity > state.size())
        std::memcpy(buffer, state.c_str(), state.size() + 1);
    return int32_t(state.size());
}

// A field of /proc/self/status in kB (VmRSS) or as a count (Threads).
long statusField(const std::string &name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::atol(line.c_str() + name.size() + 1);
    return -1;
}

double cpuSeconds()
{
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec)
           + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

std::string deviceKey(int i)
{
    char key[32];
    std::snprintf(key, sizeof key, "fleet%05d", i);
    return key;
}

} // namespace

int main(int argc, char **argv)
{
    const int n = std::max(1, argc > 1 ? std::atoi(argv[1]) : 1000);
    const std::string secret = "fleet-secret-0123456789abcdef";

    std::vector<gptest::BrokerUser> users;
    for (int i = 0; i < n; ++i)
        users.push_back({deviceKey(i), secret});
    gptest::MosquittoBroker broker(users, "max_connections -1\n");
    if (!broker.start()) {
        std::fprintf(stderr, "broker: %s\n", broker.error().c_str());
        return 1;
    }
    // The devices' storage folders: GP_FLEET_DIR, else the temporary folder (a tmpfs there leaves the
    // disk's sync time out of the figures).
    const char *parent = std::getenv("GP_FLEET_DIR") ? std::getenv("GP_FLEET_DIR") : "/tmp";
    std::string pattern = std::string(parent) + "/gp-fleet-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("fleet: mkdtemp");
        return 1;
    }
    const std::filesystem::path root = pattern;
    std::printf("storage folders under %s\n", parent);

    const long rssBefore = statusField("VmRSS"), threadsBefore = statusField("Threads");
    const std::string settings = R"({"host":"127.0.0.1","port":)" + std::to_string(broker.port()) + "}";
    std::vector<uint64_t> handles;
    Clock::duration inSetup{};
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        const uint64_t h = mv_device_new();
        const std::string dir = (root / deviceKey(i)).string(), key = deviceKey(i);
        std::filesystem::create_directory(dir);
        // Provisioned the way a host provisions devices in bulk: identity and private broker in one import.
        const std::string system = R"({"device":")" + std::to_string(100000 + i) + R"(","key":")" + key
                                   + R"(","secret":")" + secret + R"(","pvt":"broker","broker_info":)"
                                   + nlohmann::json(settings).dump() + "}";
        if (h == 0 || mv_device_set_storage_dir(h, dir.data(), dir.size()) != 0
            || mv_device_import_storage(h, system.data(), system.size(), "{}", 2) != 0
            || mv_device_set_product(h, "FleetBench", 10, "", 0, "bench", 5, "linux", 5, "1.0.0", 5) != 0) {
            std::fprintf(stderr, "device %d could not be made\n", i);
            return 1;
        }
        mv_device_on_system_state(h, &onState, 0);
        mv_state_on_fetch(h, &onFetch, 0);
        const auto beforeSetup = Clock::now();
        const int32_t setupResult = mv_device_setup(h);
        inSetup += Clock::now() - beforeSetup;
        if (setupResult != 0) {
            std::fprintf(stderr, "device %d: setup failed\n", i);
            return 1;
        }
        handles.push_back(h);
    }
    const auto created = Clock::now();
    const auto deadline = start + std::chrono::seconds(60);
    while (online.load() < n && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto allOnline = Clock::now();
    const int reached = online.load();

    // Idle: everything is connected; measure what keeping them costs.
    const double cpu0 = cpuSeconds();
    const auto idle0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double idleCpu = (cpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - idle0).count();
    const long rss = statusField("VmRSS"), threads = statusField("Threads");

    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("devices:            %d (%d online)\n", n, reached);
    std::printf("set-up calls:       %.0f ms (%.0f ms of it in mv_device_setup)\n", ms(created - start), ms(inSetup));
    std::printf("start -> all online %.0f ms%s\n", ms(allOnline - start), reached < n ? " (not all came online)" : "");
    std::printf("RSS per device:     %.1f kB (process %ld kB, %ld kB before)\n", double(rss - rssBefore) / n, rss,
                rssBefore);
    std::printf("threads per device: %.1f (process %ld)\n", double(threads - threadsBefore) / n, threads);
    std::printf("idle CPU:           %.1f%% of one core\n", idleCpu * 100);

    for (uint64_t h : handles)
        mv_device_close(h);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return reached == n ? 0 : 1;
}
