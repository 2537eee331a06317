// Calliven::RandomGeneratorVector<N>: N independent 32-bit linear congruential generators
// (x = x * 196314165 + 907633515 modulo 2^32), one per lane. A voice's step-generator state
// holds one with four lanes; shuffles, probability draws and random step values step lane 0
// only. Plain data: copying a state copies its sequences. Sub-rate thread; never allocates.
#pragma once

#include <cstdint>

namespace Calliven
{
template <unsigned N>
class RandomGeneratorVector
{
    static_assert(N > 0, "a generator vector needs at least one lane");

public:
    static constexpr std::uint32_t kMultiplier = 196314165u;
    static constexpr std::uint32_t kIncrement = 907633515u;

    /** One step of a lane's sequence from the given value. */
    static constexpr std::uint32_t Step(std::uint32_t x) { return x * kMultiplier + kIncrement; }

    /** Advances the lane (0 .. N - 1, not checked) and returns its new value. */
    std::uint32_t Next(unsigned lane) { return mState[lane] = Step(mState[lane]); }

    std::uint32_t GetState(unsigned lane) const { return mState[lane]; }
    void SetState(unsigned lane, std::uint32_t value) { mState[lane] = value; }
    static constexpr unsigned GetNumLanes() { return N; }

private:
    std::uint32_t mState[N] = {};
};
} // namespace Calliven
