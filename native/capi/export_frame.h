// The steps every device-object export shares: argument checks, handle look-up, text copies,
// text results and the catch-all that keeps exceptions inside the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "capi/device_registry.h"
#include "core/device.h"

namespace mv {

namespace capi {

inline constexpr int32_t kOk = 0;
inline constexpr int32_t kBadArgument = -1;
inline constexpr int32_t kBufferTooSmall = -2;
inline constexpr int32_t kNoSuchHandle = -3;
inline constexpr int32_t kInternalFailure = -100;

// A (pointer, length) text argument.
struct TextIn {
    const char *data;
    size_t size;

    bool bad() const { return data == nullptr && size != 0; }
    std::string str() const { return data && size ? std::string(data, size) : std::string(); }
};

template <class... T>
bool any_bad(const T &...texts)
{
    return (texts.bad() || ...);
}

// Copies a produced text into (buffer, capacity): the length for a size query, -2 when it does not fit.
int32_t text_out(const std::string &text, char *buffer, size_t capacity);

// Runs op(device) for a registered handle inside the catch-all: -3 for an unknown handle,
// -100 for anything raised.
template <class Op>
int32_t with_device(uint64_t handle, Op &&op)
{
    try {
        std::shared_ptr<MorvaneDevice> device = DeviceRegistry::instance().lookup(handle);
        if (!device)
            return kNoSuchHandle;
        return op(*device);
    } catch (...) {
        return kInternalFailure;
    }
}

// Runs op() inside the catch-all only.
template <class Op>
int32_t guarded(Op &&op)
{
    try {
        return op();
    } catch (...) {
        return kInternalFailure;
    }
}

} // namespace capi

} // namespace mv
