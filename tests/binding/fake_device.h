#pragma once
// A scriptable device library for the binding's own marshalling tests: it records every call with
// the exact bytes and lengths it received, answers with results the test sets, keeps the function
// pointers registered per handle, tracks every text it hands out until it is released, and joins
// the "device threads" a test starts when the device is closed, as the real library does.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct FakeCall {
    std::string name;
    uint64_t handle = 0;
    std::vector<std::string> texts; // exact bytes (pointer + length as passed)
    std::vector<bool> terminated;   // whether a 0 byte followed each text's bytes
    std::vector<int64_t> numbers;
};

struct FakeDevice {
    std::map<std::string, void *> callbacks; // export name -> function pointer
    uintptr_t fetchUser = 0;
    std::vector<std::thread> threads;
    bool closed = false;
};

struct FakeControl {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<FakeCall> calls;
    std::map<std::string, int32_t> results; // export name -> result to give
    std::map<uint64_t, FakeDevice> devices;
    uint64_t nextHandle = 1;
    int32_t abi = 3;
    // Text-out: the text and, optionally, a different length for the size query / second call.
    std::string systemInfo;
    int32_t sizeQueryOverride = 0; // used when not 0
    int32_t secondCallDelta = 0;
    // 4-byte getters.
    uint32_t deviceId = 0;
    uint32_t benchId = 0;
    // Texts handed out and not released yet; releases of unknown pointers.
    std::set<void *> liveTexts;
    int badReleases = 0;
    int releases = 0;
    // Fetch answers by id, in the order they came.
    std::vector<std::pair<uint64_t, std::string>> fetchAnswers;
    uint64_t nextFetch = 0;

    void reset()
    {
        std::vector<std::thread> leftovers;
        {
            std::lock_guard guard(lock);
            for (auto &[handle, device] : devices)
                for (auto &thread : device.threads)
                    leftovers.push_back(std::move(thread));
        }
        for (auto &thread : leftovers)
            thread.join();
        std::lock_guard guard(lock);
        calls.clear();
        results.clear();
        devices.clear();
        abi = 3;
        systemInfo.clear();
        sizeQueryOverride = 0;
        secondCallDelta = 0;
        deviceId = benchId = 0;
        fetchAnswers.clear();
        nextFetch = 0;
        badReleases = 0;
        releases = 0;
        // liveTexts survive a reset on purpose: a leak shows in the next test too.
    }

    char *copyText(const std::string &text)
    {
        char *copy = static_cast<char *>(std::malloc(text.size() + 1));
        std::memcpy(copy, text.c_str(), text.size() + 1);
        std::lock_guard guard(lock);
        liveTexts.insert(copy);
        return copy;
    }

    void *callback(uint64_t handle, const std::string &name)
    {
        std::lock_guard guard(lock);
        auto device = devices.find(handle);
        if (device == devices.end())
            return nullptr;
        auto it = device->second.callbacks.find(name);
        return it == device->second.callbacks.end() ? nullptr : it->second;
    }

    // Starts a thread of the device (joined by mv_device_close).
    void startThread(uint64_t handle, std::function<void()> body)
    {
        std::lock_guard guard(lock);
        devices[handle].threads.emplace_back(std::move(body));
    }

    // Calls the registered two-text function of an adapter with fresh heap copies.
    void callTwoTexts(uint64_t handle, const std::string &adapter, const std::string &a, const std::string &b)
    {
        auto fn = reinterpret_cast<void (*)(uintptr_t, const char *, const char *)>(callback(handle, adapter));
        if (fn)
            fn(0, copyText(a), copyText(b));
    }

    void callOneText(uint64_t handle, const std::string &adapter, const std::string &a)
    {
        auto fn = reinterpret_cast<void (*)(uintptr_t, const char *)>(callback(handle, adapter));
        if (fn)
            fn(0, copyText(a));
    }

    void callStatePair(uint64_t handle, int32_t current, int32_t previous)
    {
        auto fn =
            reinterpret_cast<void (*)(uintptr_t, int32_t, int32_t)>(callback(handle, "mv_tessary_on_system_state"));
        if (fn)
            fn(0, current, previous);
    }

    // Asks for the state like the library: calls the provider and waits for its answer (bounded
    // here only so that a broken binding fails the test instead of hanging it). Returns the answer,
    // or "<no answer>".
    std::string fetchState(uint64_t handle, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        uint64_t id;
        uintptr_t user;
        {
            std::lock_guard guard(lock);
            id = ++nextFetch;
            user = devices[handle].fetchUser;
        }
        auto fn = reinterpret_cast<void (*)(uintptr_t, uint64_t)>(callback(handle, "mv_state_on_fetch_async"));
        if (!fn)
            return "<no provider>";
        fn(user, id);
        std::unique_lock guard(lock);
        const auto answered = [&] {
            for (const auto &[answerId, text] : fetchAnswers)
                if (answerId == id)
                    return true;
            return false;
        };
        if (!changed.wait_for(guard, limit, answered))
            return "<no answer>";
        for (const auto &[answerId, text] : fetchAnswers)
            if (answerId == id)
                return text;
        return "<no answer>";
    }

    int answersFor(uint64_t id)
    {
        std::lock_guard guard(lock);
        int n = 0;
        for (const auto &answer : fetchAnswers)
            n += answer.first == id;
        return n;
    }

    std::vector<FakeCall> callsNamed(const std::string &name)
    {
        std::lock_guard guard(lock);
        std::vector<FakeCall> found;
        for (const auto &call : calls)
            if (call.name == name)
                found.push_back(call);
        return found;
    }

    size_t liveTextCount()
    {
        std::lock_guard guard(lock);
        return liveTexts.size();
    }
};

extern "C" FakeControl *fake_control();
