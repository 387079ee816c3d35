// A device library of an older interface: it makes devices but reports interface version 2.
#include <atomic>
#include <cstdint>

namespace {
std::atomic<int> closes{0};
std::atomic<uint64_t> lastClosed{0};
} // namespace

extern "C" {
__attribute__((visibility("default"))) uint64_t mv_device_new()
{
    return 41;
}
__attribute__((visibility("default"))) int32_t mv_core_abi_version()
{
    return 2;
}
__attribute__((visibility("default"))) void mv_device_close(uint64_t handle)
{
    lastClosed = handle;
    ++closes;
}
// Test hooks.
__attribute__((visibility("default"))) int abi2_close_count()
{
    return closes;
}
__attribute__((visibility("default"))) uint64_t abi2_last_closed()
{
    return lastClosed;
}
}
