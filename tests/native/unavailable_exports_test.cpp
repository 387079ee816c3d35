// Exports whose operations the library does not carry yet answer -100 on a live device, so that none
// of them can start answering 0 (success) unnoticed. When an export is built, its line leaves this
// list and its own tests take over.
#include "host_fixture.h"

namespace {

// Pairs an export with a call that supplies its arguments, so that one loop can drive signatures
// that differ. The name appears in the failure message.
struct NotBuilt {
    const char *name;
    int32_t (*call)(MvHost &mv, uint64_t handle);
};

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// NotBuilt. Keys are passed with their length, such as "k7" with 2, and the two callback
// registrations pass a null function.
const NotBuilt kNotBuilt[] = {
    {"mv_gateway_install", [](MvHost &mv, uint64_t h) { return mv.mv_gateway_install(h); }},
    {"mv_gateway_installed", [](MvHost &mv, uint64_t h) { return mv.mv_gateway_installed(h); }},
    {"mv_gateway_add_child", [](MvHost &mv, uint64_t h) { return mv.mv_gateway_add_child(h, 7, "k7", 2, 0); }},
    {"mv_gateway_remove_child", [](MvHost &mv, uint64_t h) { return mv.mv_gateway_remove_child(h, 7); }},
    {"mv_gateway_clear_children", [](MvHost &mv, uint64_t h) { return mv.mv_gateway_clear_children(h); }},
    {"mv_gateway_count_children", [](MvHost &mv, uint64_t h) { return mv.mv_gateway_count_children(h); }},
    {"mv_gateway_child_list",
     [](MvHost &mv, uint64_t h) {
         // Exports that return text get a real buffer and its true size, so a null or zero-sized
         // buffer cannot be the reason for the answer.
         char buffer[64];
         return mv.mv_gateway_child_list(h, "", 0, buffer, sizeof buffer);
     }},
    {"mv_gateway_find_child",
     [](MvHost &mv, uint64_t h) {
         char buffer[64];
         return mv.mv_gateway_find_child(h, 7, buffer, sizeof buffer);
     }},
    {"mv_gateway_find_child_by_key",
     [](MvHost &mv, uint64_t h) {
         char buffer[64];
         return mv.mv_gateway_find_child_by_key(h, "k7", 2, buffer, sizeof buffer);
     }},
    {"mv_gateway_is_online", [](MvHost &mv, uint64_t h) { return mv.mv_gateway_is_online(h, 7); }},
    {"mv_gateway_on_child_config", [](MvHost &mv, uint64_t h) { return mv.mv_gateway_on_child_config(h, nullptr, 0); }},
    {"mv_gateway_on_child_order", [](MvHost &mv, uint64_t h) { return mv.mv_gateway_on_child_order(h, nullptr, 0); }},
    {"mv_gateway_set_offline_timeout", [](MvHost &mv, uint64_t h) { return mv.mv_gateway_set_offline_timeout(h, 60); }},
    {"mv_gateway_update_active", [](MvHost &mv, uint64_t h) { return mv.mv_gateway_update_active(h, 7); }},
    {"mv_gateway_update_ext",
     [](MvHost &mv, uint64_t h) { return mv.mv_gateway_update_ext(h, 7, "a", 1, "b", 1, 1, 2); }},
};

TEST(UnavailableExports, AnswerInternalFailureOnALiveDevice)
{
    MvHost &mv = loaded_host();
    const uint64_t handle = mv.mv_device_new();
    // Stops here on a zero handle, since the answers below would then say nothing about a live
    // device.
    ASSERT_NE(handle, 0u);
    // One device serves the whole list, and EXPECT lets the loop go on after a mismatch, so a
    // single run names each export that answers something else.
    for (const NotBuilt &e : kNotBuilt)
        EXPECT_EQ(e.call(mv, handle), -100) << e.name;
    mv.mv_device_close(handle);
}

} // namespace
