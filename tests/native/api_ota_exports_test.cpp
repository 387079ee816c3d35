// The API, update and restart exports through the shared library, on a device that has no connection.
#include <cstring>
#include <string>

#include "host_fixture.h"

namespace {

// Neither callback has anything to do, since only the result of setting and clearing them is
// tested.
void on_restart(uintptr_t) {}
void on_api(uintptr_t, uint32_t, uint32_t, const char *, const char *) {}

TEST(ApiAndUpdateExports, AnswerForALiveDeviceWithoutANetwork)
{
    MvHost &mv = loaded_host();
    // The device is created but never set up, so it has no connection for the whole test.
    const uint64_t handle = mv.mv_device_new();
    ASSERT_NE(handle, 0u);
    const uint64_t unknown = handle + 1000;
    char status[128];
    struct Case {
        const char *name;
        int32_t got;
        int32_t want;
    };
    const Case cases[] = {
        {"nothing pending", mv.mv_api_pending(handle), 0},
        {"request without a connection",
         mv.mv_api_request(handle, "GET", 3, "http://x.test/", 14, nullptr, 0, nullptr, 0, nullptr, 0, 5000), 22004},
        {"response callback", mv.mv_api_on_response(handle, on_api, 0), 0},
        {"response callback cleared", mv.mv_api_on_response(handle, nullptr, 0), 0},
        {"response adapter", mv.mv_tessary_on_api(handle, on_api), 0},
        {"update listener", mv.mv_device_on_ota(handle, mv_rec_text, 0), 0},
        {"update listener without result", mv.mv_device_on_ota_async(handle, mv_rec_text, 0), 0},
        {"update adapter", mv.mv_tessary_on_ota(handle, mv_rec_adapter_text), 0},
        {"restart listener", mv.mv_device_on_restart(handle, on_restart, 0), 0},
        {"restart listener cleared", mv.mv_device_on_restart(handle, nullptr, 0), 0},
        {"self-update off", mv.mv_device_set_ota_self_update(handle, 0), 0},
        {"self-update on", mv.mv_device_set_ota_self_update(handle, 7), 0},
        {"failure order, none stored", mv.mv_ota_failure(handle), 0},
        {"check without a name", mv.mv_ota_begin(handle, "", 0), 10011},
        {"check with a null name of length 5", mv.mv_ota_begin(handle, nullptr, 5), -1},
        {"status", mv.mv_ota_status(handle, status, sizeof status), 39},
        {"status size query", mv.mv_ota_status(handle, nullptr, 0), 39},
        {"pending, unknown handle", mv.mv_api_pending(unknown), -3},
        {"restart listener, unknown handle", mv.mv_device_on_restart(unknown, on_restart, 0), -3},
        {"self-update, unknown handle", mv.mv_device_set_ota_self_update(unknown, 1), -3},
        {"failure order, unknown handle", mv.mv_ota_failure(unknown), -3},
        {"status, unknown handle", mv.mv_ota_status(unknown, status, sizeof status), -3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
    // The buffer was filled by the "status" entry. The later call with the unknown handle returned
    // -3 and left it as it was, and the two refused checks before it did not move the stage from
    // idle.
    EXPECT_STREQ(status, R"({"error":"","stage":"idle","target":""})");
    mv.mv_device_close(handle);
    // Closing makes the handle itself unknown, so the call that gave 0 in the table now gives -3.
    EXPECT_EQ(mv.mv_api_pending(handle), -3);
}

} // namespace
