// The gateway family: the gateway role, its child table and the two child callbacks.
#include "capi/export_frame.h"
#include "core/text_json.h"
#include "morvane_device.h"

using namespace mv;
using namespace mv::capi;

namespace {

// The member names are what the host reads, so renaming one here changes the interface even if the
// C++ field keeps its name.
json child_to_json(const GatewayChild &child)
{
    return json{{"active", child.active},     {"ext_str1", child.ext_str1}, {"ext_str2", child.ext_str2},
                {"ext_val1", child.ext_val1}, {"ext_val2", child.ext_val2}, {"id", child.id},
                {"key", child.key},           {"online", child.online}};
}

// A found child as its JSON object, none as the empty text; a child whose texts are not UTF-8 cannot be
// written and answers -100 through the catch-all.
int32_t child_out(const std::optional<GatewayChild> &child, char *buffer, size_t capacity)
{
    // Written on one line, with characters outside ASCII kept as UTF-8 instead of escaped. The
    // strict handler throws on invalid UTF-8 and nothing here catches it, so this function must be
    // called from inside with_device().
    const std::string text = child ? child_to_json(*child).dump(-1, ' ', false, json::error_handler_t::strict) : "";
    return text_out(text, buffer, capacity);
}

} // namespace

extern "C" {

int32_t mv_gateway_install(uint64_t handle)
{
    return with_device(handle, [](MorvaneDevice &d) { return d.gateway.install(); });
}

int32_t mv_gateway_installed(uint64_t handle)
{
    return with_device(handle, [](MorvaneDevice &d) { return d.gateway.installed() ? 1 : 0; });
}

int32_t mv_gateway_add_child(uint64_t handle, uint32_t child_id, const char *key, size_t key_len, int64_t active)
{
    // An empty key passes this check and is left to add_child() to judge; active is handed over
    // unchanged.
    const TextIn key_in{key, key_len};
    if (key_in.bad())
        return kBadArgument;
    return with_device(handle, [&](MorvaneDevice &d) { return d.gateway.add_child(child_id, key_in.str(), active); });
}

int32_t mv_gateway_remove_child(uint64_t handle, uint32_t child_id)
{
    return with_device(handle, [&](MorvaneDevice &d) { return d.gateway.remove_child(child_id); });
}

int32_t mv_gateway_clear_children(uint64_t handle)
{
    return with_device(handle, [](MorvaneDevice &d) { return d.gateway.clear_children(); });
}

int32_t mv_gateway_count_children(uint64_t handle)
{
    // The count shares the result with the error codes: 0 or more is a number of children, a
    // negative value an error.
    return with_device(handle, [](MorvaneDevice &d) { return static_cast<int32_t>(d.gateway.count_children()); });
}

int32_t mv_gateway_child_list(uint64_t handle, const char *filter, size_t filter_len, char *buffer, size_t capacity)
{
    const TextIn filter_in{filter, filter_len};
    if (filter_in.bad())
        return kBadArgument;
    return with_device(handle, [&](MorvaneDevice &d) {
        // dump() is strict by default as well, so a list with a text that is not UTF-8 answers
        // -100 and not a shortened list.
        return text_out(json(d.gateway.child_list(filter_in.str())).dump(), buffer, capacity);
    });
}

// Each call looks the child up again. If it changes between the size query and the read, the text
// may have grown and the answer is -2; the caller then has to ask for the size once more.
int32_t mv_gateway_find_child(uint64_t handle, uint32_t child_id, char *buffer, size_t capacity)
{
    return with_device(handle,
                       [&](MorvaneDevice &d) { return child_out(d.gateway.find_child(child_id), buffer, capacity); });
}

int32_t mv_gateway_find_child_by_key(uint64_t handle, const char *key, size_t key_len, char *buffer, size_t capacity)
{
    const TextIn key_in{key, key_len};
    if (key_in.bad())
        return kBadArgument;
    // Gives the same JSON as the search by id, since both go through child_out(). An absent child
    // is an empty text, not an error code.
    return with_device(handle, [&](MorvaneDevice &d) {
        return child_out(d.gateway.find_child_by_key(key_in.str()), buffer, capacity);
    });
}

int32_t mv_gateway_is_online(uint64_t handle, uint32_t child_id)
{
    // An unknown device handle gives -3, which is also non-zero, so callers should compare with 1.
    return with_device(handle, [&](MorvaneDevice &d) { return d.gateway.is_online(child_id) ? 1 : 0; });
}

// fn and user are bound together by make_callback(); the application's own data travels in user.
int32_t mv_gateway_on_child_config(uint64_t handle, mv_child_config_fn fn, uintptr_t user)
{
    return with_device(handle, [&](MorvaneDevice &d) { return d.gateway.on_child_config(make_callback(fn, user)); });
}

int32_t mv_gateway_on_child_order(uint64_t handle, mv_two_number_two_text_fn fn, uintptr_t user)
{
    return with_device(handle, [&](MorvaneDevice &d) { return d.gateway.on_child_order(make_callback(fn, user)); });
}

int32_t mv_gateway_set_offline_timeout(uint64_t handle, uint32_t seconds)
{
    return with_device(handle, [&](MorvaneDevice &d) { return d.gateway.set_offline_timeout(seconds); });
}

int32_t mv_gateway_update_active(uint64_t handle, uint32_t child_id)
{
    return with_device(handle, [&](MorvaneDevice &d) { return d.gateway.update_active(child_id); });
}

// Both texts and both numbers are passed on in one call. A null text with length 0 arrives as an
// empty text, so update_ext() cannot tell the two apart.
int32_t mv_gateway_update_ext(uint64_t handle, uint32_t child_id, const char *ext_str1, size_t ext_str1_len,
                              const char *ext_str2, size_t ext_str2_len, uint32_t ext_val1, uint32_t ext_val2)
{
    const TextIn first{ext_str1, ext_str1_len}, second{ext_str2, ext_str2_len};
    // One bad text refuses the whole update, so the other values are not written on their own.
    if (any_bad(first, second))
        return kBadArgument;
    return with_device(handle, [&](MorvaneDevice &d) {
        return d.gateway.update_ext(child_id, first.str(), second.str(), ext_val1, ext_val2);
    });
}

} // extern "C"
