// What the processor tests share: a stand-in for the modulator slot that owns the processor
// (it pauses as a typed holder does and, like the voice engine, the tests evaluate nothing
// while a pause is reported), a slot whose Smooth type builds a recording process with
// per-voice state, and a fixture with a processor, its block, a scripted source and a tick
// loop that counts the allocations it makes.
#pragma once

#include "ModulatorTestKit.h"

#include "Engine/SubratePauser.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ArithmeticModulationProcesses.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcessor.h"

#include <atomic>
#include <functional>
#include <memory>

namespace Calliven::Testing
{
/** The processor's parent: pauses through its own pauser and counts the pauses reported from
    itself and below. */
class ProcessorHost : public ServerObject
{
public:
    ProcessorHost() : ServerObject("Slot"), mPauser(this) {}
    ~ProcessorHost() override { RemoveChildObject(0, GetNumChildObjects(), false); }

    void PauseSubrateWhileRunningTask(const std::function<void()>& task) override
    {
        mPauser.PauseSubrateWhileRunningTask(task);
    }
    bool CanPerformEditWithoutPausingSubrate() const override
    {
        return mPauser.GetPauseCount() > 0 || ServerObject::CanPerformEditWithoutPausingSubrate();
    }
    void HandleChildSubratePauseCountChange(int delta) override
    {
        mReportedPauses.fetch_add(delta);
        if (delta > 0)
            mPauseReports.fetch_add(1);
        ServerObject::HandleChildSubratePauseCountChange(delta);
    }
    /** Sub-rate thread (the reports arrive there). */
    bool IsPaused() const { return mReportedPauses.load() > 0; }

    std::atomic<int> mReportedPauses{0};
    std::atomic<int> mPauseReports{0};
    SubratePauser<ProcessorHost> mPauser;
};

/** A per-voice level and how often each lane was initialised. */
struct RecordingState : ModulationProcessBaseSubRateParams
{
    void CopyLane(int toLane, int fromLane, const ModulationProcessBaseSubRateParams& source) override
    {
        const auto& other = static_cast<const RecordingState&>(source);
        mLevel[toLane] = other.mLevel[fromLane];
        mInitialized[toLane] = other.mInitialized[fromLane];
    }

    float mLevel[4] = {};
    int mInitialized[4] = {};
};

/** A smoothing process with state: Initialize sets the masked lanes' level to the input,
    Calculate moves every lane's level half way to the input. */
class RecordingProcess : public ModulationProcessBase
{
public:
    RecordingProcess() : ModulationProcessBase("", ModulationProcessType::Smooth) {}

    ModulationProcessBaseSubRateParams* CreateProcessSubRateParams(void* place) const override
    {
        mBuilt.fetch_add(1);
        return ConstructModulationProcessSubRateParams<RecordingState>(place);
    }
    void Initialize(FloatVectorBase input, const ModulationSourceData*, ModulationProcessBaseSubRateParams* state,
                    BoolVectorBase mask) override
    {
        auto* s = static_cast<RecordingState*>(state);
        for (int lane = 0; lane < 4; ++lane)
            if (mask.GetLane(lane))
            {
                s->mLevel[lane] = input.GetLane(lane);
                ++s->mInitialized[lane];
            }
    }
    FloatVectorBase Calculate(FloatVectorBase input, const ModulationSourceData*,
                              ModulationProcessBaseSubRateParams* state, BoolVectorBase) const override
    {
        auto* s = static_cast<RecordingState*>(state);
        const FloatVectorBase level = FloatVectorBase::Load(s->mLevel);
        const FloatVectorBase next = level + FloatVectorBase(0.5f) * (input - level);
        next.Store(s->mLevel);
        return next;
    }

    static std::atomic<int> mBuilt;
};
inline std::atomic<int> RecordingProcess::mBuilt{0};

/** A slot whose Smooth builds the recording process. */
class RecordingSlot : public DynamicModulationProcess
{
public:
    using DynamicModulationProcess::DynamicModulationProcess;
    ModulationProcessBase* CreateObjectOfType(ModulationProcessType type) override
    {
        if (type == ModulationProcessType::Smooth)
            return new RecordingProcess();
        return DynamicModulationProcess::CreateObjectOfType(type);
    }
};

class ProcessorKit : public ModulatorKit
{
protected:
    ProcessorKit()
    {
        root.AddChildObject(&host);
        processor = std::make_unique<ModulationProcessor>(&host, 1);
        host.AddChildObject(processor.get());
        processor->GetSourceSelector().SetValue(ParameterValue(KitMemberId(0)), Object::InternalImmediate);
    }
    ~ProcessorKit() override
    {
        processor.reset();
        root.RemoveChildObject(root.GetIndexOfChildObject(&host), 1, false);
    }

    ModulationProcessGroup& group() { return processor->GetProcessors(); }
    DynamicModulationProcess& slot(int i) { return *group().GetSlot(i); }

    /** Appends n slots (the group's own) and returns the count. */
    int AddSlots(int n) { return group().CreateChildObjectsAt(-1, n, Object::InternalImmediate); }
    /** Appends a recording slot. */
    RecordingSlot& AddRecordingSlot()
    {
        auto* s = new RecordingSlot(LiteralNumberStrings::GetIndexName(group().GetNumChildObjects()));
        group().AddChildObject(s);
        return *s;
    }
    void SetType(int i, ModulationProcessType type)
    {
        slot(i).GetTypeParameter().SetValue(ParameterValue(static_cast<int>(type)), Object::InternalImmediate);
    }
    template <typename P>
    P& process(int i)
    {
        auto* p = dynamic_cast<P*>(slot(i).GetObject());
        EXPECT_NE(p, nullptr) << "slot " << i;
        return *p;
    }

    ModulationProcessorSubRateParams& NewBlock(KitBlockStorage& storage)
    {
        return CreateBlock<ModulationProcessorSubRateParams>(*processor, storage);
    }
    FloatVectorBase Tick(ModulationProcessorSubRateParams& block)
    {
        processor->ProcessSubRate(&voices, block, BoolVectorBase(true));
        return block.mOutputs[0].mValue;
    }

    /** Runs the ticks with the source stepping through 0.2, -0.7 and 0.9, a voice start
        every 1024 ticks (lanes in turn), and returns the heap allocations they made. */
    std::uint64_t CountAllocationsOfTicks(ModulationProcessorSubRateParams& block, int ticks)
    {
        source.mScript = AllLanes({0.2f, -0.7f, 0.9f});
        const std::uint64_t before = GetAllocationCount();
        for (int tick = 0; tick < ticks; ++tick)
        {
            source.mStep.store(static_cast<std::size_t>(tick % 3), std::memory_order_relaxed);
            if ((tick & 1023) == 0)
                processor->DoStartProcessing(&voices, block, tick & 3);
            else
                processor->ProcessSubRate(&voices, block, BoolVectorBase(true));
        }
        return GetAllocationCount() - before;
    }

    /** Points the selector at member 9, which then loses its outputs: the id stays and
        resolves to nothing. */
    void DetachedSource(ModulationSourceSelector& selector)
    {
        CountingSource& member = root.AddMember(9);
        selector.SetValue(ParameterValue(KitMemberId(9)), Object::InternalImmediate);
        ASSERT_EQ(selector.GetSourceId(), KitMemberId(9));
        member.mNumOutputs = 0;
        selector.UpdateSource();
        ASSERT_EQ(selector.GetCachedSource(), nullptr);
    }

    ScriptedSource& source = AddScriptedSource(0, {});
    ProcessorHost host;
    std::unique_ptr<ModulationProcessor> processor;
    KitBlockStorage storage;
};

inline void ExpectLanes(FloatVectorBase v, float l0, float l1, float l2, float l3, const char* what = "")
{
    EXPECT_FLOAT_EQ(v.GetLane(0), l0) << what;
    EXPECT_FLOAT_EQ(v.GetLane(1), l1) << what;
    EXPECT_FLOAT_EQ(v.GetLane(2), l2) << what;
    EXPECT_FLOAT_EQ(v.GetLane(3), l3) << what;
}
} // namespace Calliven::Testing
