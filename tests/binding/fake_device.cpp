// The scriptable device library (see fake_device.h). Every export records its call and answers
// with the result the test set for it (0 unless set).
#include "fake_device.h"

// Replaces the device library beneath the binding with one that a test scripts and inspects
// through a single shared FakeControl, reached by fake_control() and guarded by its lock. Most
// exports pass their arguments to a Recorder, whose done() files the call and looks up the
// scripted result under the export's name. Registered callbacks are stored per handle and not
// called here. The macro gives each export C linkage and default visibility, so it can be found by
// its plain name.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One instance serves the whole process and nothing here resets it, so calls, results and handles
// carry over until a test clears them.
FakeControl control;

// Copies by length and not up to a zero byte, so embedded zeros survive. Null becomes an empty
// string.
std::string text(const char *data, intptr_t length)
{
    return data ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// Gathers one call through chained t() and n(), in argument order. Nothing reaches the shared
// record until done() runs, which is also the only place that takes the lock.
struct Recorder {
    FakeCall call;
    Recorder(const char *name, uint64_t handle)
    {
        call.name = name;
        call.handle = handle;
    }
    Recorder &t(const char *data, intptr_t length)
    {
        call.texts.push_back(text(data, length));
        // Looks at the byte just past the text, so that byte must be readable: for "abc" with
        // length 3 it is data[3]. Null records false, which tells it apart from an empty
        // terminated text.
        call.terminated.push_back(data && data[length] == '\0');
        return *this;
    }
    Recorder &n(int64_t value)
    {
        call.numbers.push_back(value);
        return *this;
    }
    int32_t done()
    {
        std::lock_guard guard(control.lock);
        control.calls.push_back(call);
        auto it = control.results.find(call.name);
        return it == control.results.end() ? 0 : it->second;
    }
};

int32_t registerCallback(const char *name, uint64_t handle, void *fn, uintptr_t user)
{
    {
        // The inner block must end before done() below, which takes the same lock again; a plain
        // mutex would deadlock if it were still held.
        std::lock_guard guard(control.lock);
        auto &device = control.devices[handle];
        device.callbacks[name] = fn;
        if (std::string(name) == "mv_state_on_fetch_async")
            device.fetchUser = user;
    }
    return Recorder(name, handle).n(static_cast<int64_t>(user)).done();
}

} // namespace

EXPORT FakeControl *fake_control()
{
    return &control;
}

EXPORT uint64_t mv_device_new()
{
    std::lock_guard guard(control.lock);
    const uint64_t handle = control.nextHandle++;
    // Indexing alone creates the device's entry with default values.
    control.devices[handle];
    control.calls.push_back(FakeCall{"mv_device_new", handle, {}, {}, {}});
    return handle;
}

EXPORT int32_t mv_core_abi_version()
{
    std::lock_guard guard(control.lock);
    return control.abi;
}

EXPORT void mv_device_close(uint64_t handle)
{
    // The threads are moved out under the lock but joined after it is released, because a device
    // thread that calls an export needs that lock to finish. The swap also leaves the list empty,
    // so a second close has nothing to join. Closing from one of these threads would make it join
    // itself.
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(control.lock);
        control.calls.push_back(FakeCall{"mv_device_close", handle, {}, {}, {}});
        auto &device = control.devices[handle];
        device.closed = true;
        threads.swap(device.threads);
    }
    // Like the real library: close returns after the device's threads have ended.
    for (auto &thread : threads)
        thread.join();
}

EXPORT int32_t mv_device_set_sdk_identity(uint64_t h, const char *n, intptr_t nl, const char *v, intptr_t vl)
{
    return Recorder("mv_device_set_sdk_identity", h).t(n, nl).t(v, vl).done();
}

EXPORT int32_t mv_device_setup(uint64_t h)
{
    return Recorder("mv_device_setup", h).done();
}

EXPORT int32_t mv_message_publish(uint64_t h, int32_t topic, const char *m, intptr_t ml, const char *p, intptr_t pl,
                                  uint32_t device)
{
    return Recorder("mv_message_publish", h).n(topic).t(m, ml).t(p, pl).n(device).done();
}

EXPORT int32_t mv_config_add(uint64_t h, const char *k, intptr_t kl, int32_t hidden, const char *a, intptr_t al)
{
    return Recorder("mv_config_add", h).t(k, kl).n(hidden).t(a, al).done();
}

EXPORT int32_t mv_config_save(uint64_t h, const char *k, intptr_t kl, const char *v, intptr_t vl)
{
    return Recorder("mv_config_save", h).t(k, kl).t(v, vl).done();
}

EXPORT int32_t mv_device_import_storage(uint64_t h, const char *s, intptr_t sl, const char *c, intptr_t cl)
{
    return Recorder("mv_device_import_storage", h).t(s, sl).t(c, cl).done();
}

EXPORT int32_t mv_device_set_storage_dir(uint64_t h, const char *p, intptr_t pl)
{
    return Recorder("mv_device_set_storage_dir", h).t(p, pl).done();
}

EXPORT int32_t mv_device_set_active_code(uint64_t h, const char *c, intptr_t cl)
{
    return Recorder("mv_device_set_active_code", h).t(c, cl).done();
}

EXPORT int32_t mv_device_set_bench_id(uint64_t h, uint32_t id)
{
    return Recorder("mv_device_set_bench_id", h).n(id).done();
}

EXPORT int32_t mv_device_set_ota_self_update(uint64_t h, int32_t flag)
{
    return Recorder("mv_device_set_ota_self_update", h).n(flag).done();
}

EXPORT int32_t mv_device_set_product(uint64_t h, const char *a, intptr_t al, const char *b, intptr_t bl, const char *c,
                                     intptr_t cl, const char *d, intptr_t dl, const char *e, intptr_t el)
{
    return Recorder("mv_device_set_product", h).t(a, al).t(b, bl).t(c, cl).t(d, dl).t(e, el).done();
}

EXPORT int32_t mv_device_get_system_info(uint64_t h, char *buffer, intptr_t capacity)
{
    // The buffer is noted as 1 or 0, since its address would differ between runs. The scripted
    // result is dropped: the answer comes from the fields below.
    Recorder("mv_device_get_system_info", h).n(buffer ? 1 : 0).n(capacity).done();
    std::lock_guard guard(control.lock);
    const auto length = static_cast<int32_t>(control.systemInfo.size());
    // A null buffer or zero capacity asks for the size, without the terminating zero. For a text
    // of 10 characters that is 10, unless a non-zero override replaces it; the second call then
    // needs a capacity of at least 11, and 10 gives -2.
    if (!buffer || capacity == 0)
        return control.sizeQueryOverride ? control.sizeQueryOverride : length;
    if (length >= capacity)
        return -2;
    std::memcpy(buffer, control.systemInfo.c_str(), control.systemInfo.size() + 1);
    // The delta lets a test make the two answers disagree: with 10 characters and a delta of 3
    // this returns 13, though 11 bytes were written.
    return length + control.secondCallDelta;
}

EXPORT int32_t mv_device_get_device_id(uint64_t h, uint32_t *out)
{
    // done() has released the lock by the time it is taken again below. The output is written even
    // when the scripted result is a failure.
    const int32_t result = Recorder("mv_device_get_device_id", h).done();
    std::lock_guard guard(control.lock);
    *out = control.deviceId;
    return result;
}

EXPORT int32_t mv_device_get_bench_id(uint64_t h, uint32_t *out)
{
    const int32_t result = Recorder("mv_device_get_bench_id", h).done();
    std::lock_guard guard(control.lock);
    *out = control.benchId;
    return result;
}

EXPORT int32_t mv_core_fetch_complete(uint64_t id, const char *json, intptr_t length)
{
    // This call carries a fetch id and no device handle, so it is filed under handle 0.
    Recorder("mv_core_fetch_complete", 0).n(static_cast<int64_t>(id)).t(json, length).done();
    {
        std::lock_guard guard(control.lock);
        control.fetchAnswers.emplace_back(id, text(json, length));
    }
    // The answer is stored before the wake-up, so a woken waiter finds it, and the lock is already
    // free for that waiter to take.
    control.changed.notify_all();
    return 0;
}

EXPORT void mv_tessary_string_free(char *text)
{
    {
        std::lock_guard guard(control.lock);
        // Null counts neither as a release nor as a bad one.
        if (!text)
            return;
        // The pointer leaves the live set before it is freed, so a later allocation at the same
        // address can be tracked afresh.
        if (control.liveTexts.erase(text) == 0) {
            ++control.badReleases; // never handed out, or released twice: do not touch it
            return;
        }
        ++control.releases;
    }
    // Texts put in the live set must come from malloc or a relative such as strdup.
    std::free(text);
}

EXPORT int32_t mv_tessary_on_order(uint64_t h, void *fn)
{
    return registerCallback("mv_tessary_on_order", h, fn, 0);
}
EXPORT int32_t mv_tessary_on_config(uint64_t h, void *fn)
{
    return registerCallback("mv_tessary_on_config", h, fn, 0);
}
EXPORT int32_t mv_tessary_on_debug(uint64_t h, void *fn)
{
    return registerCallback("mv_tessary_on_debug", h, fn, 0);
}
EXPORT int32_t mv_tessary_on_ota(uint64_t h, void *fn)
{
    return registerCallback("mv_tessary_on_ota", h, fn, 0);
}
EXPORT int32_t mv_tessary_on_system_state(uint64_t h, void *fn)
{
    return registerCallback("mv_tessary_on_system_state", h, fn, 0);
}
// The only registration with a user value; the others pass 0, which is recorded as their number.
EXPORT int32_t mv_state_on_fetch_async(uint64_t h, void *fn, uintptr_t user)
{
    return registerCallback("mv_state_on_fetch_async", h, fn, user);
}
