// Calliven::TempoState: the engine's current tempo per tempo entry, in two arrays (the
// current and the alternate performance state), indexed by a performance's tempo index.
//
// The engine writes entries as tempo changes arrive; the sub-rate thread reads them without
// locking (each entry is an atomic float, so a read sees a whole old or new value).
#pragma once

#include <array>
#include <atomic>

namespace Calliven
{
class TempoState
{
  public:
    /** Entries per array; a tempo index outside 0..kNumEntries - 1 names no entry. */
    static constexpr int kNumEntries = 16;

    TempoState()
    {
        for (auto& entries : mEntries)
            for (auto& entry : entries)
                entry.store(0.0f, std::memory_order_relaxed);
    }

    /** The tempo of an entry, or 0 for an index outside the arrays. Any thread, no lock. */
    float GetTempo(bool alternate, int index) const
    {
        if (index < 0 || index >= kNumEntries)
            return 0.0f;
        return mEntries[alternate ? 1 : 0][index].load(std::memory_order_relaxed);
    }
    /** Sets an entry; an index outside the arrays is ignored. Any thread. */
    void SetTempo(bool alternate, int index, float tempo)
    {
        if (index < 0 || index >= kNumEntries)
            return;
        mEntries[alternate ? 1 : 0][index].store(tempo, std::memory_order_relaxed);
    }

  private:
    std::array<std::atomic<float>, kNumEntries> mEntries[2];
};
} // namespace Calliven
