// Orders, injected messages and the reconnect request through the exported interface.
#include "capi/export_frame.h"
#include "connection/broker_choice.h"
#include "core/device_core.h"
#include "morvane_device.h"

using namespace mv;
using namespace mv::capi;

namespace {

// The router matches only topic endings, so this prefix carries no meaning.
void dispatch_task(MorvaneDevice &device, std::string_view name, const std::string &payload)
{
    // A name of "order", for example, gives "thing/test/test/order/server".
    device.route_message("thing/test/test/" + std::string(name) + "/server", payload);
}

} // namespace

extern "C" {

int32_t mv_order_on_order(uint64_t handle, mv_two_text_fn fn, uintptr_t user)
{
    return with_device(handle, [&](MorvaneDevice &d) { return d.set_order_callback(make_callback(fn, user)); });
}

int32_t mv_order_reply(uint64_t handle, const char *mid, size_t mid_len, const char *data, size_t data_len)
{
    const TextIn mid_in{mid, mid_len}, data_in{data, data_len};
    if (any_bad(mid_in, data_in))
        return kBadArgument;
    // publish takes the data before the mid, the reverse of this function's own parameters. The
    // caller's mid is sent along unchanged, and the result is 1 for success and 0 for failure.
    return with_device(
        handle, [&](MorvaneDevice &d) { return d.publish(kSysTopicOrder, data_in.str(), mid_in.str(), 0) ? 1 : 0; });
}

int32_t mv_device_dispatch(uint64_t handle, int32_t topic, const char *payload, size_t payload_len)
{
    // The checks sit inside the function object, so the handle is dealt with before the payload
    // and the topic, unlike in mv_order_reply.
    return with_device(handle, [&](MorvaneDevice &d) {
        const TextIn payload_in{payload, payload_len};
        const std::string_view name = sys_topic_name(topic);
        if (payload_in.bad() || name.empty())
            return kBadArgument;
        // The task holds this shared pointer, so the device stays alive until the task has run
        // even if its handle is removed first.
        std::shared_ptr<MorvaneDevice> self = d.shared_from_this();
        // The payload is copied because the caller's buffer need not outlive this call. `name` is
        // only a view, so the text behind sys_topic_name must outlive the task. kOk therefore
        // means queued, not routed.
        d.post_task([self, name, text = payload_in.str()] { dispatch_task(*self, name, text); });
        return kOk;
    });
}

int32_t mv_device_resume(uint64_t handle)
{
    return with_device(handle, [](MorvaneDevice &d) {
        d.resume();
        return kOk;
    });
}

} // extern "C"
