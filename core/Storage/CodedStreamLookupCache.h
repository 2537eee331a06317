#pragma once
// Calliven::CodedStreamLookupCache: what a slow look-up found for a key that lives as long as the
// process (a class, a type), kept where every thread reads it without a lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace Calliven
{
/** A slot's value is set before its key, which is stored last with release order, and neither
    changes after. Slots are filled only under the lock, so no two threads fill one. A key that
    finds no free slot near its place is kept in a map beside the slots and looked up there
    under the lock every time, which is slower but as right. find runs once per key, however
    many threads ask for it at once and however full the slots are. Never emptied; a cache
    that serves writes on any thread is made once and never destroyed, so that a write still
    running at exit finds it. Value is a small trivially copyable type (a pointer). */
template <typename Key, typename Value>
class CodedStreamLookupCache
{
public:
    CodedStreamLookupCache() = default;
    CodedStreamLookupCache(const CodedStreamLookupCache&) = delete;
    CodedStreamLookupCache& operator=(const CodedStreamLookupCache&) = delete;
    ~CodedStreamLookupCache() { delete mOverflow; }

    /** The value for the key: find(key) under the lock the first time, kept after. */
    template <typename Find>
    Value Get(const Key* key, Find&& find)
    {
        std::size_t at = SlotOf(key);
        for (std::size_t probe = 0; probe < kProbes; ++probe, at = (at + 1) % kSlots)
        {
            const Key* held = mSlots[at].key.load(std::memory_order_acquire);
            if (held == key)
                return mSlots[at].value.load(std::memory_order_relaxed);
            if (held == nullptr)
                break;
        }
        const std::lock_guard<std::mutex> guard(mLock);
        // Another thread may have found the key while this one waited for the lock.
        at = SlotOf(key);
        for (std::size_t probe = 0; probe < kProbes; ++probe, at = (at + 1) % kSlots)
        {
            Slot& slot = mSlots[at];
            const Key* held = slot.key.load(std::memory_order_relaxed);
            if (held == key)
                return slot.value.load(std::memory_order_relaxed);
            if (held == nullptr)
            {
                const Value value = find(key);
                slot.value.store(value, std::memory_order_relaxed);
                slot.key.store(key, std::memory_order_release);
                return value;
            }
        }
        if (mOverflow == nullptr)
            mOverflow = new std::unordered_map<const Key*, Value>();
        const auto found = mOverflow->find(key);
        if (found != mOverflow->end())
            return found->second;
        const Value value = find(key);
        mOverflow->emplace(key, value);
        return value;
    }

    /** Far more than the keys a process looks up. */
    static constexpr std::size_t kSlots = 1024;

private:
    static constexpr std::size_t kProbes = 8;
    struct Slot
    {
        std::atomic<const Key*> key{nullptr};
        std::atomic<Value> value{};
    };

    static std::size_t SlotOf(const Key* key)
    {
        const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
        return static_cast<std::size_t>(((bits >> 3) * 0x9E3779B97F4A7C15ull) >> 54) % kSlots;
    }

    Slot mSlots[kSlots];
    std::mutex mLock;
    /** Keys that found no free slot near their place (under the lock); made on first use. */
    std::unordered_map<const Key*, Value>* mOverflow = nullptr;
};
} // namespace Calliven
