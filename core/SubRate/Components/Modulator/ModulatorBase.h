// Calliven::ModulatorBase: the abstract modulator, a control-rate modulation source that
// holds parameters only and computes four voice lanes at a time, on the sub-rate thread,
// into a per-voice state block its slot owns (ModulatorSubRateParams.h).
//
// ModulatorWithTriggerBase<P> adds the child "Trigger" (ModulatorTrigger) and the trigger
// operations for the kinds whose state block P derives from
// ModulatorWithTriggerBaseSubRateParams; ModulatorOff is the kind of an empty slot.
//
// Threads: the per-voice operations (start, trigger, retrigger, note-off, tick) run on the
// sub-rate thread, read parameters without locks and allocate nothing; construction,
// parameter edits, Store and Recall run on the edit side.
#pragma once

#include "Object/ServerObject.h"
#include "SubRate/Components/Modulator/ModulatorSubRateParams.h"
#include "SubRate/Components/Modulator/ModulatorTrigger.h"
#include "SubRate/Components/Modulator/ModulatorVoiceViews.h"
#include "SubRate/Modulation/ModulationSource.h"
#include "Util/BoolVectorBase.h"

#include <atomic>
#include <memory>
#include <new>
#include <string>

namespace Calliven
{
class ChannelValues;
class ModulationSourceData;

/** Adds one built-in use to the count (up) or takes one away, never below 0 (!up), in a task
    run through the sub-rate transaction queue of the modulator's context, waiting for it (at
    once without a context). The sub-rate thread reads the count while ticking, and a queue
    that gave up on a stalled thread runs the task in the caller: hence the atomic. */
void ChangeBuiltInUseCount(const ServerObject& modulator, std::atomic<int>& count, bool up);

/** Builds a kind's state block in the memory a slot gives (16-byte aligned, large enough). */
template <typename P>
P* ConstructModulatorSubRateParams(void* memory)
{
    static_assert(alignof(P) == 16, "modulator state blocks are 16-byte aligned");
    return ::new (memory) P();
}

class ModulatorBase : public ServerObject
{
public:
    /** subRateModulo: sub-rate ticks per processing step (1 for a program patch's list). */
    ModulatorBase(const char* name, int subRateModulo);

    /** Builds the kind's state block in the memory given (the slot's inline storage). */
    virtual ModulatorBaseSubRateParams* CreateModulatorSubRateParams(void* memory) const = 0;
    virtual std::string GetModulatorTypeName() const = 0;
    virtual std::string GetAbbreviatedModulatorTypeName() const { return GetModulatorTypeName(); }
    virtual ModulationSourceCategory GetModulationSourceCategory() const { return ModulationSourceCategoryOther; }
    virtual bool VoiceModulatorSupportsPatchMode() const { return false; }
    virtual bool VoiceModulatorUsingPatchMode() const { return false; }
    /** One sub-rate tick of the four lanes. */
    virtual void ProcessSubRate(const ModulationSourceData* data, ModulatorBaseSubRateParams& params,
                                BoolVectorBase activeLanes) = 0;
    virtual bool StartProcessingWantsReferenceVoice(const ModulatorVoice& voice) const { return false; }
    /** InitializeVoiceVariation, then the voice's lane becomes active. */
    virtual void StartProcessingWithReferenceVoice(const ModulatorVoice& voice, ModulatorBaseSubRateParams& params,
                                                   const ModulatorBaseSubRateParams& reference, int referenceLane,
                                                   int variation);
    virtual void ProcessNoteOff(const ModulatorVoice& voice, ModulatorBaseSubRateParams& params) {}
    virtual void Retrigger(const ModulatorVoice& voice, ModulatorBaseSubRateParams& params, bool flag) {}
    virtual void RetriggerWithReferenceVoice(const ModulatorVoice& voice, ModulatorBaseSubRateParams& params,
                                             const ModulatorBaseSubRateParams& reference, int referenceLane, bool flag)
    {
    }
    virtual void NotifyPatchProcessNoteOn(const ChannelValues& channel, ModulatorBaseSubRateParams& params) {}
    virtual bool IsValid(const ModulationSourceData* data) const { return true; }
    virtual bool HasOutput(int outputIndex) const { return outputIndex == 0; }
    virtual std::string GetOutputName(int outputIndex) const { return {}; }
    virtual int GetSubRateCost() const = 0;
    virtual void IncrementUsedAsBuiltInModulation() {}
    virtual void DecrementUsedAsBuiltInModulation() {}
    virtual void InitializeVoiceVariation(const ModulatorVoice& voice, ModulatorBaseSubRateParams& params,
                                         int variation) const
    {
    }
    /** Starts one lane; here it only becomes active. */
    virtual void DoStartProcessing(const ModulationSourceData* data, ModulatorBaseSubRateParams& params, int lane);

    int GetSubRateModulo() const { return mSubRateModulo; }

private:
    const int mSubRateModulo;
};

template <typename P>
class ModulatorWithTriggerBase : public ModulatorBase
{
    static_assert(std::is_base_of<ModulatorWithTriggerBaseSubRateParams, P>::value,
                  "the state block of a kind with a trigger extends ModulatorWithTriggerBaseSubRateParams");

public:
    /** owner: the modulator's future parent (its slot), through which the trigger finds its
        modulation context. With withTrigger the child "Trigger" is built, with
        "Trigger At Note-On" when withNoteOnParameter. */
    ModulatorWithTriggerBase(const char* name, ServerObject* owner, int subRateModulo, bool withNoteOnParameter,
                             bool withTrigger)
        : ModulatorBase(name, subRateModulo)
    {
        if (withTrigger)
        {
            mTrigger = std::make_unique<ModulatorTrigger>(owner, "Trigger", withNoteOnParameter);
            AddChildObject(mTrigger.get());
        }
    }
    ~ModulatorWithTriggerBase() override
    {
        if (mTrigger != nullptr)
        {
            const int index = GetIndexOfChildObject(mTrigger.get());
            if (index >= 0)
                RemoveChildObject(index, 1, false);
        }
    }

    /** Sets the lane's fired mask. */
    virtual void Trigger(const ModulationSourceData* data, P& params, int lane)
    {
        params.mTrigger.mFired.SetLane(lane, true);
    }
    virtual void Trigger(const ModulationSourceData* data, P& params, int lane, bool retrigger)
    {
        Trigger(data, params, lane);
    }
    virtual void TriggerWithReferenceVoice(const ModulationSourceData* data, P& params, int lane, const P& reference,
                                           int referenceLane)
    {
    }

    void StartProcessingWithReferenceVoice(const ModulatorVoice& voice, ModulatorBaseSubRateParams& base,
                                           const ModulatorBaseSubRateParams& reference, int referenceLane,
                                           int variation) override
    {
        P& params = static_cast<P&>(base);
        const int lane = voice.GetLane();
        const ModulationSourceData* data = voice.GetSoundingVoiceVectorData();
        InitializeVoiceVariation(voice, params, variation);
        params.mActiveLanes.SetLane(lane, true);
        mTrigger->Initialize(data, params.mTrigger, lane);
        if (mTrigger->ProcessNoteOnShouldTrigger(data, lane))
            TriggerWithReferenceVoice(data, params, lane, static_cast<const P&>(reference), referenceLane);
    }
    void Retrigger(const ModulatorVoice& voice, ModulatorBaseSubRateParams& base, bool flag) override
    {
        if (flag)
            return;
        const int lane = voice.GetLane();
        const ModulationSourceData* data = voice.GetSoundingVoiceVectorData();
        if (mTrigger->ProcessNoteOnShouldTrigger(data, lane))
            Trigger(data, static_cast<P&>(base), lane, true);
    }
    void RetriggerWithReferenceVoice(const ModulatorVoice& voice, ModulatorBaseSubRateParams& base,
                                     const ModulatorBaseSubRateParams& reference, int referenceLane,
                                     bool flag) override
    {
        if (flag)
            return;
        const int lane = voice.GetLane();
        const ModulationSourceData* data = voice.GetSoundingVoiceVectorData();
        if (mTrigger->ProcessNoteOnShouldTrigger(data, lane))
            TriggerWithReferenceVoice(data, static_cast<P&>(base), lane, static_cast<const P&>(reference),
                                      referenceLane);
    }
    /** The lane becomes active with outputs and trigger state cleared; the trigger starts
        it, and it triggers unless the note-on test (skipped with the start-trigger flag)
        says no. */
    void DoStartProcessing(const ModulationSourceData* data, ModulatorBaseSubRateParams& base, int lane) override
    {
        P& params = static_cast<P&>(base);
        params.mActiveLanes.SetLane(lane, true);
        params.ClearOutputLane(lane);
        params.mTrigger.ClearLane(lane);
        mTrigger->Initialize(data, params.mTrigger, lane);
        if (!params.mStartTrigger && !mTrigger->ProcessNoteOnShouldTrigger(data, lane))
            return;
        Trigger(data, params, lane, false);
    }

    /** The child "Trigger"; every kind that uses the operations above is built with it. */
    ModulatorTrigger* GetTrigger() const { return mTrigger.get(); }

private:
    std::unique_ptr<ModulatorTrigger> mTrigger;
};

/** The kind of type 0: no parameters, no output, never valid. */
class ModulatorOff : public ModulatorBase
{
public:
    ModulatorOff() : ModulatorBase("Off", 1) {}

    ModulatorBaseSubRateParams* CreateModulatorSubRateParams(void* memory) const override;
    std::string GetModulatorTypeName() const override { return "Off"; }
    ModulationSourceCategory GetModulationSourceCategory() const override { return ModulationSourceCategoryOff; }
    void ProcessSubRate(const ModulationSourceData*, ModulatorBaseSubRateParams&, BoolVectorBase) override {}
    bool IsValid(const ModulationSourceData*) const override { return false; }
    int GetSubRateCost() const override { return 0; }
    void DoStartProcessing(const ModulationSourceData*, ModulatorBaseSubRateParams&, int) override {}
};
} // namespace Calliven
