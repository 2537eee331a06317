// Calliven::BitSetWords: a fixed set of small numbers kept as bits of 64-bit words, for the
// lock-free, allocation-free number pools of the engine (patch slots, patch voice numbers).
// Not thread-safe by itself: each pool is used by one thread or under its owner's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Calliven
{
template <std::size_t Words>
class BitSetWords
{
public:
    static constexpr int kNumBits = static_cast<int>(Words * 64);

    /** Sets the lowest clear bit below limit and returns its number; -1 when all are set. */
    int TakeLowestClear(int limit) noexcept
    {
        for (std::size_t word = 0; word < Words && static_cast<int>(word * 64) < limit; ++word)
        {
            const std::uint64_t free = ~mWords[word];
            if (free == 0)
                continue;
            const int number = static_cast<int>(word * 64) + __builtin_ctzll(free);
            if (number >= limit)
                return -1;
            mWords[word] |= std::uint64_t{1} << (number & 63);
            return number;
        }
        return -1;
    }
    /** False outside 0..kNumBits - 1. */
    bool Test(int number) const noexcept
    {
        return number >= 0 && number < kNumBits && (mWords[static_cast<std::size_t>(number / 64)] >> (number & 63) & 1) != 0;
    }
    /** Ignored outside 0..kNumBits - 1. */
    void Clear(int number) noexcept
    {
        if (number >= 0 && number < kNumBits)
            mWords[static_cast<std::size_t>(number / 64)] &= ~(std::uint64_t{1} << (number & 63));
    }
    void ClearAll() noexcept { mWords = {}; }

private:
    std::array<std::uint64_t, Words> mWords{};
};
} // namespace Calliven
