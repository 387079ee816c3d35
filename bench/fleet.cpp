// Many devices in one process: N devices of the native library in private-broker mode against one
// private mosquitto. Prints the time until all are online, the process's RSS and threads per device,
// and the CPU the idle fleet and its broker use once settled.
//
//   fleet [devices] [--idle=SECONDS] [--settle=SECONDS] [--tmpfs]
//     --idle     how long the settled idle fleet is measured (60 s)
//     --settle   how long the fleet is left alone after all came online before that (10 s)
//     --tmpfs    the storage folders live on a private tmpfs (needs root: own mount namespace)
//   GP_FLEET_DIR: where the storage folders are made, /tmp by default
#include "morvane_device.h"

#include "mosquitto_broker.h"

#include <nlohmann/json.hpp>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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

// CPU seconds a process has used (user and system), from /proc/<pid>/stat; -1 when unreadable.
double processCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = -1, stime = -1;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::atof(field.c_str());
        if (i == 15)
            stime = std::atof(field.c_str());
    }
    if (utime < 0 || stime < 0)
        return -1;
    return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The folder becomes a fresh tmpfs seen only by this process.
bool mountPrivateTmpfs(const std::string &folder)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("fleet", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
        std::perror("fleet: private tmpfs");
        return false;
    }
    return true;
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
    int n = 1000, idleSeconds = 60, settleSeconds = 10;
    bool tmpfs = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--idle=", 0) == 0)
            idleSeconds = std::max(1, std::atoi(arg.c_str() + 7));
        else if (arg.rfind("--settle=", 0) == 0)
            settleSeconds = std::max(0, std::atoi(arg.c_str() + 9));
        else if (arg == "--tmpfs")
            tmpfs = true;
        else
            n = std::max(1, std::atoi(arg.c_str()));
    }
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
    // Before any thread of ours exists: a process with threads cannot take its own mount namespace.
    if (tmpfs && !mountPrivateTmpfs(root.string()))
        return 1;
    std::printf("storage folders under %s%s\n", parent, tmpfs ? " (on a private tmpfs)" : "");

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

    // Idle: everything is connected and the start's own work is done; measure what keeping them costs.
    std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
    const double cpu0 = cpuSeconds(), brokerCpu0 = processCpuSeconds(broker.pid());
    const auto idle0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double idleFor = std::chrono::duration<double>(Clock::now() - idle0).count();
    const double idleCpu = (cpuSeconds() - cpu0) / idleFor;
    const double brokerCpu = (processCpuSeconds(broker.pid()) - brokerCpu0) / idleFor;
    const long rss = statusField("VmRSS"), threads = statusField("Threads");

    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("devices:            %d (%d online)\n", n, reached);
    std::printf("set-up calls:       %.0f ms (%.0f ms of it in mv_device_setup)\n", ms(created - start), ms(inSetup));
    std::printf("start -> all online %.0f ms%s\n", ms(allOnline - start), reached < n ? " (not all came online)" : "");
    std::printf("RSS per device:     %.1f kB (process %ld kB, %ld kB before)\n", double(rss - rssBefore) / n, rss,
                rssBefore);
    std::printf("threads per device: %.1f (process %ld)\n", double(threads - threadsBefore) / n, threads);
    std::printf("idle CPU:           %.2f%% of one core over %.0f s, %.2f ms a minute per device\n", idleCpu * 100,
                idleFor, idleCpu * 60'000 / n);
    std::printf("broker's idle CPU:  %.3f CPU-s a minute\n", brokerCpu * 60);

    for (uint64_t h : handles)
        mv_device_close(h);
    std::error_code ignored;
    if (tmpfs)
        ::umount2(root.c_str(), MNT_DETACH);
    std::filesystem::remove_all(root, ignored);
    return reached == n ? 0 : 1;
}
