#pragma once
// Native callback entry points. Each is a plain C function pointer that any library thread may call;
// the call only posts a message to the Qt event loop of the application's main thread and returns.
// The message runs the handler later on that loop, in posting order across all entry points.
//
// Texts handed over by the library are heap copies the binding owns: each is released exactly once
// with the library's free function, whether its message is handled, dropped at release, or the
// entry point is no longer live when the call arrives.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace mvbind {

using FreeTextFn = void (*)(char *);
using FetchCompleteFn = int32_t (*)(uint64_t, const char *, intptr_t);

// The library's release and fetch-answer functions, shared by every entry point of the process.
void useNativeFunctions(FreeTextFn freeText, FetchCompleteFn fetchComplete);

// One text the library handed over.
class NativeText {
public:
    explicit NativeText(const char *text) : _text(const_cast<char *>(text)) {}
    ~NativeText() { release(); }
    NativeText(const NativeText &) = delete;
    NativeText &operator=(const NativeText &) = delete;

    // Copies the text (a null pointer reads as "") and releases the native copy.
    QString take();

private:
    void release();
    char *_text;
    bool _released = false;
};

struct Delivery;

class EntryPoint {
public:
    using TwoTexts = std::function<void(const QString &, const QString &)>;
    using StatePair = std::function<void(int32_t, int32_t)>;
    using OneText = std::function<void(const QString &)>;
    // Returns the JSON text that answers a state fetch.
    using Fetch = std::function<QByteArray()>;

    // Each creates a fresh entry point on the calling thread's behalf; throws StateError when
    // there is no Qt application or every entry point of the kind is in use.
    static std::unique_ptr<EntryPoint> twoTexts(TwoTexts handler);
    static std::unique_ptr<EntryPoint> statePair(StatePair handler);
    static std::unique_ptr<EntryPoint> oneText(OneText handler);
    static std::unique_ptr<EntryPoint> fetch(Fetch handler);

    ~EntryPoint();
    EntryPoint(const EntryPoint &) = delete;
    EntryPoint &operator=(const EntryPoint &) = delete;

    // The native function pointer to register with the library.
    void *function() const { return _function; }
    bool released() const { return !_delivery; }

    // Fetch entry points: answers "{}" to every fetch still waiting for the loop, and from now on
    // answers each new fetch at once on the asking thread. Called before the device is closed so
    // that no library thread can stay blocked on an answer the loop would give too late.
    void stopFetches();

    // Stops delivery: messages not handled yet are dropped (their texts released) and later calls
    // of the function pointer release their texts at once. Call only when the library can no
    // longer call this entry point, that is after the device was closed.
    void release();

private:
    EntryPoint(int kind, int slot, void *function, std::shared_ptr<Delivery> delivery);
    static std::unique_ptr<EntryPoint> create(int kind, std::shared_ptr<Delivery> delivery);

    int _kind;
    int _slot;
    void *_function;
    std::shared_ptr<Delivery> _delivery;
};

} // namespace mvbind
