#include "binding/src/internal/entry_points.h"

#include "base/failure.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QtDebug>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace mvbind {

enum Kind { KindTwoTexts, KindStatePair, KindOneText, KindFetch, KindCount };

struct Delivery {
    EntryPoint::TwoTexts twoTexts;
    EntryPoint::StatePair statePair;
    EntryPoint::OneText oneText;
    EntryPoint::Fetch fetch;
    // Loop thread only: set when the entry point is released; queued messages are then dropped.
    bool closed = false;
    // Guarded by the table lock: fetch ids posted to the loop and not answered yet, and whether
    // new fetches are answered at once.
    std::set<uint64_t> pendingFetches;
    bool fetchesStopped = false;
};

namespace {

constexpr std::size_t kSlots = 64;

std::atomic<FreeTextFn> freeTextFn{nullptr};
std::atomic<FetchCompleteFn> fetchCompleteFn{nullptr};

// Receives every message on the main thread. Messages are posted to it, never to per-device
// objects, so one FIFO keeps the library's order across all kinds of callback.
class Hub;

struct Table {
    std::mutex lock;
    Hub *hub = nullptr;
    // Messages for the hub, oldest first. One drain event on the loop runs a burst of them, so a
    // library burst (an order and its debug lines) costs one event and one wake-up of the loop.
    std::deque<std::function<void()>> queue;
    bool drainPosted = false;
    std::array<std::array<std::shared_ptr<Delivery>, kSlots>, KindCount> deliveries;
    std::array<std::array<bool, kSlots>, KindCount> used{};
};

Table &table()
{
    // Never destroyed: a library thread may still call an entry point while the process exits.
    static Table *instance = new Table;
    return *instance;
}

void drain();

// Asks the hub to drain the queue; posted with a priority among the loop's other work.
class DrainEvent : public QEvent {
public:
    DrainEvent() : QEvent(type()) {}
    static QEvent::Type type()
    {
        static const auto registered = QEvent::Type(QEvent::registerEventType());
        return registered;
    }
};

class Hub : public QObject {
public:
    using QObject::QObject;
    ~Hub() override
    {
        std::deque<std::function<void()>> dropped;
        std::lock_guard guard(table().lock);
        table().hub = nullptr;
        table().drainPosted = false;
        dropped.swap(table().queue);
    }

    bool event(QEvent *event) override
    {
        if (event->type() != DrainEvent::type())
            return QObject::event(event);
        drain();
        return true;
    }
};

void postDrain(Table &t, int priority)
{
    QCoreApplication::postEvent(t.hub, new DrainEvent, priority);
}

// Queues a message for the hub (the table lock is held); the first of a burst posts the drain.
void enqueue(Table &t, std::function<void()> message)
{
    t.queue.push_back(std::move(message));
    if (t.drainPosted)
        return;
    t.drainPosted = true;
    postDrain(t, Qt::NormalEventPriority);
}

// Runs the messages queued when it starts; later ones get a drain event of their own, so a
// library that keeps posting never starves the rest of the loop.
void drain()
{
    Table &t = table();
    std::size_t left;
    {
        std::lock_guard guard(t.lock);
        left = t.queue.size();
    }
    for (; left > 0; --left) {
        std::function<void()> message;
        {
            std::lock_guard guard(t.lock);
            if (t.queue.empty()) {
                t.drainPosted = false;
                return;
            }
            message = std::move(t.queue.front());
            t.queue.pop_front();
        }
        message();
    }
    std::lock_guard guard(t.lock);
    if (t.queue.empty() || !t.hub)
        t.drainPosted = false;
    else
        postDrain(t, Qt::NormalEventPriority);
}

void answerFetch(uint64_t id, const QByteArray &json)
{
    if (FetchCompleteFn complete = fetchCompleteFn.load())
        complete(id, json.constData(), static_cast<intptr_t>(json.size()));
}

// Posts a call to the hub while the slot still has its delivery; false when it has none (then the
// caller's texts are released as its arguments go out of scope).
template <typename Call>
bool post(Kind kind, std::size_t slot, Call call)
{
    Table &t = table();
    std::lock_guard guard(t.lock);
    std::shared_ptr<Delivery> delivery = t.deliveries[kind][slot];
    if (!delivery || !t.hub)
        return false;
    enqueue(t, [delivery, call = std::move(call)]() { call(*delivery); });
    return true;
}

void deliverTwoTexts(std::size_t slot, const char *first, const char *second)
{
    auto a = std::make_shared<NativeText>(first);
    auto b = std::make_shared<NativeText>(second);
    post(KindTwoTexts, slot, [a, b](Delivery &d) {
        if (d.closed)
            return;
        const QString firstText = a->take();
        const QString secondText = b->take();
        d.twoTexts(firstText, secondText);
    });
}

void deliverStatePair(std::size_t slot, int32_t current, int32_t previous)
{
    post(KindStatePair, slot, [current, previous](Delivery &d) {
        if (!d.closed)
            d.statePair(current, previous);
    });
}

void deliverOneText(std::size_t slot, const char *text)
{
    auto a = std::make_shared<NativeText>(text);
    post(KindOneText, slot, [a](Delivery &d) {
        if (!d.closed)
            d.oneText(a->take());
    });
}

void runFetch(Delivery &d, uint64_t id)
{
    {
        std::lock_guard guard(table().lock);
        if (d.pendingFetches.erase(id) == 0)
            return; // already answered when fetches were stopped
    }
    QByteArray answer = QByteArrayLiteral("{}");
    if (!d.closed) {
        try {
            answer = d.fetch();
        } catch (const std::exception &error) {
            // The asking thread waits for this answer, so a failing provider still answers.
            qWarning("state provider failed: %s", error.what());
        }
    }
    answerFetch(id, answer);
}

void deliverFetch(std::size_t slot, uint64_t id)
{
    Table &t = table();
    bool answerNow = false;
    {
        std::lock_guard guard(t.lock);
        std::shared_ptr<Delivery> delivery = t.deliveries[KindFetch][slot];
        if (!delivery || !t.hub || delivery->fetchesStopped) {
            answerNow = true;
        } else {
            delivery->pendingFetches.insert(id);
            enqueue(t, [delivery, id]() { runFetch(*delivery, id); });
            // A library thread waits for the answer (the online announcement among them): the queue
            // up to it is drained ahead of widget work and timers, the library's order kept.
            postDrain(t, Qt::HighEventPriority);
        }
    }
    if (answerNow)
        answerFetch(id, QByteArrayLiteral("{}"));
}

// One distinct C function per slot and kind: the library calls the tessary adapters with a user
// word of 0, so the function pointer itself must say which entry point is meant.
template <std::size_t I>
void twoTextsEntry(uintptr_t, const char *first, const char *second)
{
    deliverTwoTexts(I, first, second);
}
template <std::size_t I>
void statePairEntry(uintptr_t, int32_t current, int32_t previous)
{
    deliverStatePair(I, current, previous);
}
template <std::size_t I>
void oneTextEntry(uintptr_t, const char *text)
{
    deliverOneText(I, text);
}
template <std::size_t I>
void fetchEntry(uintptr_t, uint64_t id)
{
    deliverFetch(I, id);
}

template <std::size_t... I>
std::array<std::array<void *, kSlots>, KindCount> makeFunctions(std::index_sequence<I...>)
{
    return {{
        {reinterpret_cast<void *>(&twoTextsEntry<I>)...},
        {reinterpret_cast<void *>(&statePairEntry<I>)...},
        {reinterpret_cast<void *>(&oneTextEntry<I>)...},
        {reinterpret_cast<void *>(&fetchEntry<I>)...},
    }};
}

const std::array<std::array<void *, kSlots>, KindCount> functions = makeFunctions(std::make_index_sequence<kSlots>{});

// The hub is made, as a child of the application, the first time an entry point is created; it
// goes with the application, and so do the messages still queued for it (releasing their texts).
void ensureHub(Table &t)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        throw StateError(QStringLiteral("native callbacks need a running Qt application"));
    if (t.hub)
        return;
    if (QThread::currentThread() != app->thread())
        throw StateError(QStringLiteral("native callbacks must be set up on the application's thread"));
    t.hub = new Hub(app);
}

} // namespace

void useNativeFunctions(FreeTextFn freeText, FetchCompleteFn fetchComplete)
{
    freeTextFn.store(freeText);
    fetchCompleteFn.store(fetchComplete);
}

QString NativeText::take()
{
    const QString text = _text ? QString::fromUtf8(_text) : QString();
    release();
    return text;
}

void NativeText::release()
{
    if (_released)
        return;
    _released = true;
    if (FreeTextFn release = freeTextFn.load())
        release(_text);
}

EntryPoint::EntryPoint(int kind, int slot, void *function, std::shared_ptr<Delivery> delivery)
    : _kind(kind), _slot(slot), _function(function), _delivery(std::move(delivery))
{}

std::unique_ptr<EntryPoint> EntryPoint::create(int kind, std::shared_ptr<Delivery> delivery)
{
    Table &t = table();
    std::lock_guard guard(t.lock);
    ensureHub(t);
    for (std::size_t i = 0; i < kSlots; ++i) {
        if (t.used[kind][i])
            continue;
        t.used[kind][i] = true;
        t.deliveries[kind][i] = delivery;
        return std::unique_ptr<EntryPoint>(
            new EntryPoint(kind, static_cast<int>(i), functions[kind][i], std::move(delivery)));
    }
    throw StateError(QStringLiteral("no free native callback entry point"));
}

std::unique_ptr<EntryPoint> EntryPoint::twoTexts(TwoTexts handler)
{
    auto d = std::make_shared<Delivery>();
    d->twoTexts = std::move(handler);
    return create(KindTwoTexts, std::move(d));
}

std::unique_ptr<EntryPoint> EntryPoint::statePair(StatePair handler)
{
    auto d = std::make_shared<Delivery>();
    d->statePair = std::move(handler);
    return create(KindStatePair, std::move(d));
}

std::unique_ptr<EntryPoint> EntryPoint::oneText(OneText handler)
{
    auto d = std::make_shared<Delivery>();
    d->oneText = std::move(handler);
    return create(KindOneText, std::move(d));
}

std::unique_ptr<EntryPoint> EntryPoint::fetch(Fetch handler)
{
    auto d = std::make_shared<Delivery>();
    d->fetch = std::move(handler);
    return create(KindFetch, std::move(d));
}

EntryPoint::~EntryPoint()
{
    release();
}

void EntryPoint::stopFetches()
{
    if (!_delivery)
        return;
    std::set<uint64_t> waiting;
    {
        std::lock_guard guard(table().lock);
        _delivery->fetchesStopped = true;
        waiting.swap(_delivery->pendingFetches);
    }
    for (uint64_t id : waiting)
        answerFetch(id, QByteArrayLiteral("{}"));
}

void EntryPoint::release()
{
    if (!_delivery)
        return;
    stopFetches();
    {
        Table &t = table();
        std::lock_guard guard(t.lock);
        t.deliveries[_kind][_slot].reset();
        t.used[_kind][_slot] = false;
    }
    _delivery->closed = true;
    _delivery.reset();
}

} // namespace mvbind
