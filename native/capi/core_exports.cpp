// Versions, the answer to a state fetch and the release of callback texts.
#include <cstdlib>

#include "capi/export_frame.h"
#include "core/state_fetch.h"
#include "morvane_device.h"

using namespace mv;
using namespace mv::capi;

extern "C" {

int32_t mv_core_abi_version(void)
{
    return 3;
}

int32_t mv_core_version(char *buffer, size_t capacity)
{
    return guarded([&] { return text_out("0.5.3", buffer, capacity); });
}

int32_t mv_core_fetch_complete(uint64_t fetch_id, const char *json, size_t json_len)
{
    TextIn text{json, json_len};
    if (text.bad())
        return kBadArgument;
    return guarded([&] { return complete_fetch(fetch_id, text.str()); });
}

void mv_tessary_string_free(char *text)
{
    std::free(text);
}

} // extern "C"
