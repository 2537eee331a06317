// The test kit of the modulator kinds: voice data of the tests' own, a source with scripted
// per-tick values, a voice, state blocks in caller memory and a small engine around them.
//
// Tests drive a real Context by hand (TickSubrate, PumpEditThread) or with its threads
// started. The kit's root is the modulation context of the ids 586..713 (RoutingTestSupport.h);
// a scripted source sits at id 586 + 4 x member. Allocations are counted program-wide
// (GetAllocationCount, AllocationCounter.cpp).
#pragma once

#include "ModulatorTrace.h"
#include "RoutingTestSupport.h"
#include "../Support/EngineThreadsForEdits.h"

#include "SubRate/Components/Modulator/ModulatorBase.h"
#include "SubRate/Modulation/ChannelValues.h"
#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Calliven::Testing
{
/** Channel-level data: the channel record itself (no voice vector), with settable notes and
    velocities where the engine's record reads zero. */
class KitChannelValues : public ChannelValues
{
public:
    explicit KitChannelValues(Context* context = nullptr) : ChannelValues(context) {}

    const std::int32_t* GetNoteNumbers() const override { return mNoteNumbers; }
    const std::int32_t* GetVelocities() const override { return mVelocities; }
    const std::int32_t* GetReleaseVelocities() const override { return mReleaseVelocities; }

    void SetNoteOnTrigger(bool on) { SetFlag(NoteOnTrigger, on); }

    alignas(16) std::int32_t mNoteNumbers[4] = {};
    alignas(16) std::int32_t mVelocities[4] = {};
    alignas(16) std::int32_t mReleaseVelocities[4] = {};
};

/** A sounding voice vector: notes, velocities and aftertouch (TestVoiceVector), its channel,
    its random values and legato mask, and what later kinds read beside them: the key-track
    notes, the macro table and the voice-variation settings. Tempo comes from the context's
    TempoState. */
class KitVoiceVector : public TestVoiceVector
{
public:
    explicit KitVoiceVector(Context* context = nullptr) : TestVoiceVector(context, &mChannel), mChannel(context)
    {
        mModulationValues = &mVoiceValues;
        mNumSoundingVoices = 4;
    }

    /** Note and velocity of one lane. */
    void SetNote(int lane, int note, int velocity)
    {
        mNoteNumbers[lane & 3] = note;
        mVelocities[lane & 3] = velocity;
        mKeyTrackNotes[lane & 3] = static_cast<float>(note);
    }

    FloatVectorBase GetKeyTrackingNotes() const override { return FloatVectorBase::LoadAligned(mKeyTrackNotes); }

    KitChannelValues mChannel;
    VoiceVectorModulationValues mVoiceValues;
    /** The note each lane's key tracking follows (it may differ from the played note). */
    alignas(16) float mKeyTrackNotes[4] = {};
    /** Program macro values 0..1 in the order of their source ids 271..279. */
    std::array<float, 9> mMacros{};
    /** Voice-variation settings: the variation index and amount per lane. */
    alignas(16) std::int32_t mVariationIndex[4] = {};
    alignas(16) float mVariationAmount[4] = {};
};

/** A source whose value follows a script, one step per call of Advance (per tick); past its
    end the last step holds. Sub-rate reads are lock-free. */
class ScriptedSource : public CountingSource
{
public:
    explicit ScriptedSource(std::vector<FloatVectorBase> script = {})
        : CountingSource(4, ModulationSourceCategoryLFO), mScript(std::move(script))
    {
    }

    FloatVectorBase GetValueVector(const ModulationSourceData*, int) const override
    {
        if (mScript.empty())
            return mValue;
        const std::size_t step = mStep.load(std::memory_order_relaxed);
        return mScript[step < mScript.size() ? step : mScript.size() - 1];
    }
    void Advance() { mStep.fetch_add(1, std::memory_order_relaxed); }
    void Restart() { mStep.store(0, std::memory_order_relaxed); }

    std::vector<FloatVectorBase> mScript;
    std::atomic<std::size_t> mStep{0};
};

/** The same value in every lane, per step. */
inline std::vector<FloatVectorBase> AllLanes(std::initializer_list<float> values)
{
    std::vector<FloatVectorBase> script;
    for (float v : values)
        script.emplace_back(v);
    return script;
}

/** Damages a stored buffer at one to four random places: a byte overwritten, removed or
    inserted. */
inline void MutateBytes(std::string& bytes, std::mt19937& random)
{
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !bytes.empty(); ++e)
    {
        const std::size_t at = random() % bytes.size();
        switch (random() % 3)
        {
        case 0: bytes[at] = static_cast<char>(random()); break;
        case 1: bytes.erase(at, 1); break;
        default: bytes.insert(at, 1, static_cast<char>(random())); break;
        }
    }
}

/** Starts the context's threads (the caller's tick handler counts its ticks in `ticks`),
    waits for the first tick, then calls edit(i) at least 10^4 times and on until the running
    thread has ticked many times in between, so that ticks meet edits half done; `editing`,
    when given, is true while the edits run. Stops the threads, removes the tick handler and
    checks that the thread ticked before and during the edits. */
template <typename Edit>
void RunEditsWhileTicking(Context& context, const std::atomic<int>& ticks, Edit&& edit,
                          std::atomic<bool>* editing = nullptr)
{
    constexpr int kTicksDuringEdits = 64;
    StartThreadsForEdits(context);
    const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
    while (ticks.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int firstTick = ticks.load();
    if (editing != nullptr)
        editing->store(true);
    int i = 0;
    for (; i < 10000 || ticks.load() - firstTick < kTicksDuringEdits; ++i)
    {
        edit(i);
        if ((i & 255) == 0 && std::chrono::steady_clock::now() > deadline)
            break;
    }
    const int ticksDuringEdits = ticks.load() - firstTick;
    if (editing != nullptr)
        editing->store(false);
    StopThreadsForEdits(context);
    context.SetSubrateTickHandler(nullptr);
    EXPECT_GE(firstTick, 1) << "the sub-rate thread never ticked";
    EXPECT_GE(i, 10000);
    EXPECT_GE(ticksDuringEdits, kTicksDuringEdits);
}

/** A voice: an index in the pool and the vector it sounds in. */
class KitVoice : public ModulatorVoice
{
public:
    KitVoice(int index, const ModulationSourceData* data) : mIndex(index), mData(data) {}
    int GetVoiceIndex() const override { return mIndex; }
    const ModulationSourceData* GetSoundingVoiceVectorData() const override { return mData; }

    int mIndex;
    const ModulationSourceData* mData;
};

/** Inline storage for one state block, as a slot has it. */
struct alignas(16) KitBlockStorage
{
    unsigned char mBytes[1024];
};

/** A kind's block built in the storage by its CreateModulatorSubRateParams. */
template <typename P>
P& CreateBlock(const ModulatorBase& modulator, KitBlockStorage& storage)
{
    static_assert(sizeof(P) <= sizeof(KitBlockStorage), "the kit's storage holds the block");
    return *static_cast<P*>(modulator.CreateModulatorSubRateParams(storage.mBytes));
}

/** The first dense id of a kit member's outputs. */
constexpr ModulationSourceId KitMemberId(int member)
{
    return kFirstMemberId + 4 * member;
}

/** A context, its root (the modulation context, parent of the modulators under test) and
    voice data on it. */
class ModulatorKit : public ::testing::Test
{
protected:
    ~ModulatorKit() override { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    /** Makes member i a scripted source and returns it. */
    ScriptedSource& AddScriptedSource(int member, std::vector<FloatVectorBase> script)
    {
        auto source = std::make_unique<ScriptedSource>(std::move(script));
        ScriptedSource& result = *source;
        root.mMembers[static_cast<std::size_t>(member)] = std::move(source);
        return result;
    }

    /** Drives the engine by hand (threads not started): each tick runs the waiting sub-rate
        tasks, the smoother's step and the tick handler; then the edit queue is pumped. */
    void RunTicks(int n)
    {
        for (int i = 0; i < n; ++i)
        {
            context.TickSubrate();
            context.PumpEditThread();
        }
    }

    Context context;
    TestContextRoot root{context, "Patch"};
    KitVoiceVector voices{&context};
};
} // namespace Calliven::Testing
