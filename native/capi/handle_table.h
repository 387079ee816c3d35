// A thread-safe table from handle to shared object, and the first-use instance the process-wide
// tables are kept in.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace mv {

// Handles run 1, 2, 3...; when the counter wraps, it starts again at 1 (0 is never a handle).
template <typename T>
class HandleTable {
public:
    uint64_t add(std::shared_ptr<T> item)
    {
        std::lock_guard guard(lock_);
        if (++counter_ == 0)
            counter_ = 1;
        items_[counter_] = std::move(item);
        return counter_;
    }

    std::shared_ptr<T> find(uint64_t handle)
    {
        std::lock_guard guard(lock_);
        auto it = items_.find(handle);
        return it == items_.end() ? nullptr : it->second;
    }

    std::shared_ptr<T> remove(uint64_t handle)
    {
        std::lock_guard guard(lock_);
        auto it = items_.find(handle);
        if (it == items_.end())
            return nullptr;
        auto item = std::move(it->second);
        items_.erase(it);
        return item;
    }

    // Empties the table and hands back every object that was still in it.
    std::vector<std::shared_ptr<T>> take_all()
    {
        std::lock_guard guard(lock_);
        std::vector<std::shared_ptr<T>> all;
        for (auto &entry : items_)
            all.push_back(std::move(entry.second));
        items_.clear();
        return all;
    }

private:
    std::mutex lock_;
    std::map<uint64_t, std::shared_ptr<T>> items_;
    uint64_t counter_ = 0;
};

// The object in `slot`, made by `create` on first use. Threads that race here all get the one
// that was stored first.
template <typename T, typename Create>
T &first_use_instance(std::atomic<T *> &slot, Create create)
{
    T *existing = slot.load();
    if (existing)
        return *existing;
    T *created = create();
    if (slot.compare_exchange_strong(existing, created))
        return *created;
    delete created;
    return *existing;
}

} // namespace mv
