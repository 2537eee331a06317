// The step generator: its children, the vector tick and trigger, the per-voice order of
// work, what the timing lane calls back, lanes by type, and the stored form.
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.h"

#include "Engine/Context.h"

#include "SubRate/Components/RhythmicStepGenerator/NV3Lane.h"

#include "SubRate/Components/RhythmicStepGenerator/PulseWidthLane.h"

#include <algorithm>
#include <array>

namespace Calliven
{
// The timing lane receives this pointer before the lane list member is constructed, so its
// constructor may keep the pointer but must not reach the value lanes through it.
RhythmicStepGenerator::RhythmicStepGenerator(const char* name, ServerObject* owner, int subRateModulo,
                                             bool triggerDefault, bool withTrigger, bool noStartAndEnd)
    : ModulatorWithTriggerBase<Params>(name, owner, subRateModulo, triggerDefault, withTrigger),
      mMasterControl("Master Control", noStartAndEnd),
      mTimingLane("Timing Lane", this, noStartAndEnd),
      mLaneList("Value Lanes", noStartAndEnd)
{
    RegisterParameter(mUseMaster, "Use Master", &BoolParameterDescriptor::NonModulatableInstance, ParameterValue(0),
                      Enabled);
    AddChildObject(&mMasterControl);
    AddChildObject(&mTimingLane);
    AddChildObject(&mLaneList);
    HandOutMasterSequenceControl();
    // The enables of the master durations depend on the timing mode, so they are set once here to
    // match the mode the timing lane starts with.
    OnStepGenModeChanged(mTimingLane.GetStepGenMode());
}

RhythmicStepGenerator::~RhythmicStepGenerator()
{
    // The lane list deletes its slots; the members and "Use Master" are only detached. The
    // trigger leaves with the base.
    for (Object* member : {static_cast<Object*>(&mLaneList), static_cast<Object*>(&mTimingLane),
                           static_cast<Object*>(&mMasterControl), static_cast<Object*>(&mUseMaster)})
    {
        // The index is looked up each time because every removal shifts the children behind it,
        // and the child "Trigger" is there only when it was asked for. A member that is no longer
        // a child gives a negative index and is passed over.
        const int index = GetIndexOfChildObject(member);
        if (index >= 0)
            RemoveChildObject(index, 1, false);
    }
}

ModulatorBaseSubRateParams* RhythmicStepGenerator::CreateModulatorSubRateParams(void* memory) const
{
    return ConstructModulatorSubRateParams<Params>(memory);
}

const RhythmicStepGeneratorDurationParameterDescriptor*
RhythmicStepGenerator::GetMaxTimingStepTimeParameterDescriptor() const
{
    return &sDefaultMaxTimingStepTimeParameterDescriptor;
}

// --- vector tick and trigger -------------------------------------------------------------------

void RhythmicStepGenerator::ProcessSubRate(const ModulationSourceData* data, ModulatorBaseSubRateParams& base,
                                           BoolVectorBase activeLanes)
{
    Params& params = static_cast<Params&>(base);
    params.mSelf = &params;
    ModulatorTrigger* trigger = GetTrigger();
    // While a recall or a lane type change is under way nothing walks the lanes.
    if (trigger == nullptr || IsPaused())
        return;
    const int active = activeLanes.GetBits();
    for (int lane = 0; lane < 4; ++lane)
    {
        const unsigned bit = 1u << lane;
        // Work that waited for the end of a pause comes before the active test, so a waiting start
        // is not lost when the lane is inactive on this tick. Lane 2 has bit 4. The bit is cleared
        // first, so the start happens once.
        if ((params.mDeferredTriggers & bit) != 0)
        {
            params.mDeferredTriggers = static_cast<std::uint8_t>(params.mDeferredTriggers & ~bit);
            PreStartPrep(data, lane, &params);
            Start(data, lane, &params, false);
        }
        // When a trigger and a note-off both waited, the start above has already run, so the
        // note-off acts on a started sequence.
        if ((params.mDeferredNoteOffs & bit) != 0)
        {
            params.mDeferredNoteOffs = static_cast<std::uint8_t>(params.mDeferredNoteOffs & ~bit);
            JumpAtNoteOff(data, lane, &params);
        }
        if (((active >> lane) & 1) == 0)
            continue;
        // A lane that triggers now is started but not ticked in this pass. A lane started above
        // from its waiting bit can still be ticked here, since Trigger set its fired flag before
        // it put the start off.
        if (trigger->ProcessSubRateShouldTrigger(data, params.mTrigger, lane))
            Trigger(data, params, lane);
        else if (((params.mTrigger.mFired.GetBits() >> lane) & 1) != 0)
            RunVoiceTick(data, lane, &params);
    }
}

void RhythmicStepGenerator::Trigger(const ModulationSourceData* data, Params& params, int lane)
{
    // Set ahead of the pause test so that a lane whose start is put off already counts as running.
    params.mTrigger.mFired.SetLane(lane, true);
    if (IsPaused())
    {
        // The bits only say that a start is due: several triggers of one lane during a pause end
        // in a single start. Lane 3 sets bit 8.
        params.mDeferredTriggers = static_cast<std::uint8_t>(params.mDeferredTriggers | (1u << (lane & 3)));
        return;
    }
    PreStartPrep(data, lane, &params);
    Start(data, lane, &params, false);
}

void RhythmicStepGenerator::ProcessNoteOff(const ModulatorVoice& voice, ModulatorBaseSubRateParams& params)
{
    // The state is the block CreateModulatorSubRateParams built, which makes the downcast valid.
    auto& state = static_cast<Params&>(params);
    const int lane = voice.GetLane();
    if (IsPaused())
    {
        state.mDeferredNoteOffs = static_cast<std::uint8_t>(state.mDeferredNoteOffs | (1u << lane));
        return;
    }
    JumpAtNoteOff(voice.GetSoundingVoiceVectorData(), lane, &state);
}

// --- per-voice operations ----------------------------------------------------------------------

void RhythmicStepGenerator::PreStartPrep(const ModulationSourceData* data, int lane,
                                         RhythmicStepGeneratorSubRateParams* state)
{
    mMasterControl.GetSequenceControl().PreStartPrep(data, lane, state);
    // Once per block: the timing lane keeps its own prepared flag.
    mTimingLane.PreStartPrep(data, lane, state);
    // Slots of type Off are not skipped here; a slot is left out only when it or its lane is null.
    ForEachValueLane([&](RhythmicStepGeneratorLaneBase& valueLane) { valueLane.PreStartPrep(data, lane, state); });
}

void RhythmicStepGenerator::Start(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
                                  bool reset)
{
    // Written before the choice below because MasterToSlaveCopy compares this pointer with the
    // master block's and copies nothing when they differ.
    state->mGenerator = this;
    state->mGeneratorType = GetRSGType();
    // With the started flags cleared, no lane takes its old position for a running one when it
    // starts again below.
    if (reset)
        for (int slot = 0; slot < RhythmicStepGeneratorSubRateParams::kNumPositionSlots; ++slot)
            state->GetPosition(slot)->mStarted = false;

    const RhythmicStepGeneratorSubRateParams* master = state->mMasterState;
    // The voice follows only a different block that this same generator has started. A master with
    // the same owner tag and no master of its own is not followed, and neither is any master on a
    // reset; those cases start their own sequence below. MasterToSlaveCopy repeats the block
    // tests, so change both together.
    if (!reset && master != nullptr && master != state && master->mGenerator == this && master->mStarted &&
        !(master->mOwnerTag == state->mOwnerTag && master->mMasterState == nullptr))
    {
        MasterToSlaveCopy(*state);
        // The copy has brought the positions over, so the lanes only act on the step they landed
        // on. The gate lane, for example, silences the voice if that step is 0 %. The master
        // sequence and the timing lane are not started on this path.
        ForEachValueLane([&](RhythmicStepGeneratorLaneBase& valueLane) { valueLane.SlaveStart(data, lane, state); });
        state->mStarted = true;
        return;
    }

    // The master sequence walks slot 6 over its fixed range.
    SequenceControl& masterControl = mMasterControl.GetSequenceControl();
    LaneSequencePositionData& position = *state->GetPosition(RhythmicStepGeneratorSubRateParams::kMasterSlot);
    int unmapped = 0;
    // The position holds the unmapped step index, so the returned index is ignored and the one
    // written to the out parameter is kept.
    masterControl.GetStartStepIndex(data, lane, state, nullptr, false, &unmapped, nullptr);
    position.mStepIndex = unmapped;
    // The loop count can be modulated per voice, so it is read for this lane at the start and held
    // in the position from then on.
    position.mLoopsRemaining = SequenceControl::LoopCountToLoopsRemaining(
        masterControl.GetLoopRepeatCount().GetValueWithModulationsInteger(data)[std::size_t(lane & 3)]);
    position.mRunning = true;

    // The value lanes first: the timing lane's first step asks the gate lane for its width.
    ForEachValueLane([&](RhythmicStepGeneratorLaneBase& valueLane) { valueLane.Start(data, lane, state, reset); });
    mTimingLane.Start(data, lane, state, reset);
    // Set last, since another voice follows this block only once the flag is up, and by then the
    // positions it would copy have been filled in.
    state->mStarted = true;
}

void RhythmicStepGenerator::MasterToSlaveCopy(RhythmicStepGeneratorSubRateParams& state)
{
    // The function is public and static, so it cannot rely on the tests in Start and makes them
    // itself. A block without a usable master is left unchanged.
    const RhythmicStepGeneratorSubRateParams* master = state.mMasterState;
    if (master == nullptr || master == &state || master->mGenerator != state.mGenerator || !master->mStarted)
        return;
    if (master->mOwnerTag == state.mOwnerTag && master->mMasterState == nullptr)
        return;
    // The engine's step-order rows: the follower takes the master's orders into its own.
    Context* context = master->mGenerator != nullptr ? master->mGenerator->GetContext() : nullptr;
    // Without a context there is no pool, and the copy is then made with a null one.
    RhythmicStepGeneratorStepListMapPool* pool = context != nullptr ? &context->GetStepListMapPool() : nullptr;
    state.CopyRunningSequenceFrom(*master, pool);
}

bool RhythmicStepGenerator::IsPaused() const
{
    // Two things stop the tick: the generator's own pauser, which a recall uses, and a pause on a
    // single lane slot.
    return mPauser.GetPauseCount() > 0 || mLaneList.IsAnySlotPaused();
}

void RhythmicStepGenerator::ProcessSubRate(const ModulationSourceData* data, int lane,
                                           RhythmicStepGeneratorSubRateParams* state)
{
    // Entry for a caller that ticks one voice by itself. The vector tick has already tested for a
    // pause and goes straight to RunVoiceTick.
    if (!IsPaused())
        RunVoiceTick(data, lane, state);
}

void RhythmicStepGenerator::RunVoiceTick(const ModulationSourceData* data, int lane,
                                         RhythmicStepGeneratorSubRateParams* state)
{
    // The timing lane may end a step here, which advances the value lanes, so it runs first and
    // the value lanes then work on the new step within the same tick.
    mTimingLane.ProcessSubRate(data, lane, state);
    ForEachValueLane([&](RhythmicStepGeneratorLaneBase& valueLane) { valueLane.ProcessSubRate(data, lane, state); });
}

void RhythmicStepGenerator::AdvanceStep(const ModulationSourceData* data, int lane,
                                        RhythmicStepGeneratorSubRateParams* state)
{
    // The hook runs while the value lanes still stand on the old step, so a derived kind can look
    // at it or act on it before they move.
    PreAdvanceStep(state);
    ForEachValueLane([&](RhythmicStepGeneratorLaneBase& valueLane) { valueLane.AdvanceStep(data, lane, state); });
}

void RhythmicStepGenerator::GoToStep(const ModulationSourceData* data, int lane,
                                     RhythmicStepGeneratorSubRateParams* state, int step)
{
    // The value lanes move before the timing lane, because setting up the step asks the gate lane
    // for its width. In the other order the width would come from the step being left.
    ForEachValueLane([&](RhythmicStepGeneratorLaneBase& valueLane) { valueLane.GoToStep(data, lane, state, step); },
                     true);
    // The step list is moved directly, so the timing lane has to be told of the new step by the
    // call that follows.
    mTimingLane.GetStepList().GoToStep(data, lane, state, step);
    mTimingLane.OnStepChanged(data, lane, state);
}

int RhythmicStepGenerator::AdvanceStepMasterSeqControl(const ModulationSourceData* data, int lane,
                                                       RhythmicStepGeneratorSubRateParams* state, bool& flag)
{
    flag = false;
    return mMasterControl.GetSequenceControl().GetNextStepIndex(
        data, lane, state, state->GetPosition(RhythmicStepGeneratorSubRateParams::kMasterSlot), nullptr);
}

void RhythmicStepGenerator::DurationExpirationReset(const ModulationSourceData* data, int lane,
                                                    RhythmicStepGeneratorSubRateParams* state)
{
    if (!UsesMaster())
        return;
    // Clears what is left of the current step's time, so that none of it is carried into the
    // restarted sequence.
    state->mTiming.mStepTimeRemaining = 0.0;
    PreAdvanceStep(state);
    // The timing list is started afresh before the full start. That start passes reset as true,
    // which clears all the positions and also keeps a voice with a master from following it: it
    // plays its own sequence from the beginning.
    state->mTiming.mPosition.mStarted = false;
    mTimingLane.GetStepList().Start(data, lane, state);
    Start(data, lane, state, true);
}

void RhythmicStepGenerator::ForcePostAdvanceStep(const ModulationSourceData* data, int lane,
                                                 RhythmicStepGeneratorSubRateParams* state)
{
    mTimingLane.PostRSGAdvanceStep(data, lane, state);
}

int RhythmicStepGenerator::GetStepPulseWidth(const ModulationSourceData* data, int lane,
                                             RhythmicStepGeneratorSubRateParams* state) const
{
    // The walk follows the list order, not the execution order, and the first null slot marks the
    // end. With sample, gate, gate the lane in slot 1 answers and slot 2 is not asked.
    for (int i = 0; i < RhythmicStepGeneratorLaneList::kMaxLanes; ++i)
    {
        const DynamicRhythmicStepGeneratorLane* slot = mLaneList.GetSlotForReading(i);
        if (slot == nullptr)
            break;
        if (slot->GetDynamicType() != LaneTypeGate)
            continue;
        // The class is asked too: the type changes a moment before the lane is replaced.
        if (const auto* gate = dynamic_cast<const PulseWidthLane*>(slot->GetLaneForReading()))
            return gate->GetStepPulseWidth(data, lane, state);
        // The slot already has the gate type but not yet a gate lane. The search stops here and
        // the full width is used for now, without trying a later gate slot.
        break;
    }
    return PulseWidthLane::kFullPulseWidth;
}

void RhythmicStepGenerator::OnPulseWidthElapsed(const ModulationSourceData* data, int lane,
                                                RhythmicStepGeneratorSubRateParams* state)
{
    ForEachValueLane(
        [&](RhythmicStepGeneratorLaneBase& valueLane) { valueLane.OnPulseWidthElapsed(data, lane, state); },
        true);
}

// --- edit side ---------------------------------------------------------------------------------

void RhythmicStepGenerator::AddLane(RhythmicStepGeneratorLaneType type)
{
    if (type < LaneTypeSample || type >= kNumRhythmicStepGeneratorLaneTypes)
        return;
    // Index -1 appends. If no slot could be created the function ends here, since the last slot
    // would then be an older lane whose type must not be overwritten.
    if (mLaneList.CreateChildObjectsAt(-1, 1, InternalImmediate) != 1)
        return;
    DynamicRhythmicStepGeneratorLane* slot = mLaneList.GetSlot(mLaneList.GetNumChildObjects() - 1);
    // Setting the type is what gives the slot its lane, so the lane can be fetched only after this
    // line.
    slot->GetTypeParameter().SetValue(ParameterValue(static_cast<int>(type)), InternalImmediate);
    // The tick walks the published execution order and not the list itself, so the order is
    // renewed to take in the added slot.
    mLaneList.UpdateActiveValueLaneExecutionOrderList();
    if (RhythmicStepGeneratorLaneBase* lane = slot->GetLane())
        lane->SetMasterSequenceControl(&mMasterControl.GetSequenceControl());
}

// The cast of a null pointer gives null, so one test covers both a generator without a sample lane
// and a slot whose lane is not yet of the sample class.
void RhythmicStepGenerator::SilenceForDelayedStart(RhythmicStepGeneratorSubRateParams* state)
{
    // The sub-rate side reads the lists the tick reads.
    if (const auto* sampleLane = dynamic_cast<const NV3Lane*>(FindConstLaneForReading(LaneTypeSample)))
        sampleLane->SilenceVoices(state);
}

// Reads the list as the edit side sees it. The first slot of the type settles the answer, even if
// its lane is null.
RhythmicStepGeneratorLaneBase* RhythmicStepGenerator::FindLane(int type) const
{
    for (int i = 0; i < mLaneList.GetNumChildObjects(); ++i)
    {
        const DynamicRhythmicStepGeneratorLane* slot = mLaneList.GetSlot(i);
        if (slot != nullptr && slot->GetDynamicType() == type)
            return slot->GetLane();
    }
    return nullptr;
}

// The reading accessors are used in place of the child count, so the sub-rate thread sees the same
// slots as the tick does, up to the first null one.
const RhythmicStepGeneratorLaneBase* RhythmicStepGenerator::FindConstLaneForReading(int type) const
{
    for (int i = 0; i < RhythmicStepGeneratorLaneList::kMaxLanes; ++i)
    {
        const DynamicRhythmicStepGeneratorLane* slot = mLaneList.GetSlotForReading(i);
        if (slot == nullptr)
            break;
        if (slot->GetDynamicType() == type)
            return slot->GetLaneForReading();
    }
    return nullptr;
}

void RhythmicStepGenerator::OnStepGenModeChanged(int mode)
{
    // The master duration is either a time or a note value with a multiplier. Tempo mode enables
    // the note pair and disables the time; any other mode does the reverse.
    const bool tempo = mode == TimingStepLane::ModeTempo;
    mMasterControl.GetMasterDurationTime().SetEnabled(!tempo);
    mMasterControl.GetMasterDurationNote().SetEnabled(tempo);
    mMasterControl.GetMasterDurationNoteMultiplier().SetEnabled(tempo);
    mTimingLane.OnStepGenModeChanged(mode);
}

void RhythmicStepGenerator::HandOutMasterSequenceControl()
{
    // All lists share the one control inside the master control member, which this object owns.
    // The lists hold a plain pointer to it, so lanes built later need it handed to them again.
    SequenceControl* control = &mMasterControl.GetSequenceControl();
    mTimingLane.GetStepList().SetMasterSequenceControl(control);
    for (int i = 0; i < mLaneList.GetNumChildObjects(); ++i)
    {
        DynamicRhythmicStepGeneratorLane* slot = mLaneList.GetSlot(i);
        if (slot != nullptr && slot->GetDynamicType() != LaneTypeOff && slot->GetLane() != nullptr)
            slot->GetLane()->SetMasterSequenceControl(control);
    }
}

void RhythmicStepGenerator::HandleChildValueChanged(Object* child, ChangeType changeType)
{
    ModulatorWithTriggerBase<Params>::HandleChildValueChanged(child, changeType);
    // The new value is not looked at: DurationExpirationReset reads the parameter when it needs
    // it, and the steps below are the same for on and off.
    if (child != &mUseMaster)
        return;
    // Either way, every step list leaves the master control; the timing sequence restarts
    // at the next start.
    mTimingLane.GetSequenceControl().RequestRestart();
    mTimingLane.GetStepList().UseMasterSequenceControl(false);
    for (int i = 0; i < mLaneList.GetNumChildObjects(); ++i)
    {
        DynamicRhythmicStepGeneratorLane* slot = mLaneList.GetSlot(i);
        if (slot != nullptr && slot->GetDynamicType() != LaneTypeOff && slot->GetLane() != nullptr)
            slot->GetLane()->UseMasterSequenceControl(false);
    }
}

void RhythmicStepGenerator::PauseSubrateWhileRunningTask(const std::function<void()>& task)
{
    mPauser.PauseSubrateWhileRunningTask(task);
}

bool RhythmicStepGenerator::CanPerformEditWithoutPausingSubrate() const
{
    // An edit made inside a running pause, such as those within a recall, needs no further pause.
    // Otherwise the base decides.
    return mPauser.GetPauseCount() > 0 || ModulatorWithTriggerBase<Params>::CanPerformEditWithoutPausingSubrate();
}

void RhythmicStepGenerator::Store(VellProtocolMessage::RhythmicStepGenerator& message) const
{
    mUseMaster.StoreParameter(message.mutable_use_master());
    mMasterControl.Store(*message.mutable_master_control());
    mTimingLane.Store(*message.mutable_timing_lane());
    // Slots are written in list order, and Recall matches them to its slots by that position.
    for (int i = 0; i < mLaneList.GetNumChildObjects(); ++i)
        if (const DynamicRhythmicStepGeneratorLane* slot = mLaneList.GetSlot(i))
            slot->Store(*message.add_value_lanes());
    // A generator built without a trigger writes no such field, which is why Recall tests for its
    // presence.
    if (const ModulatorTrigger* trigger = GetTrigger())
        trigger->Store(*message.mutable_trigger());
}

void RhythmicStepGenerator::Recall(const VellProtocolMessage::RhythmicStepGenerator& message)
{
    // Slots are deleted or change type, and steps are rebuilt: no tick may be inside them.
    PauseSubrateWhileRunningTask(
        [this, &message]
        {
            mUseMaster.RecallParameter(message.use_master());
            mMasterControl.Recall(message.master_control());
            mTimingLane.Recall(message.timing_lane());

            // A message with more lanes than the list can hold is cut: of eight stored lanes the
            // first six are read.
            const int count = std::min(message.value_lanes_size(), static_cast<int>(RhythmicStepGeneratorLaneList::kMaxLanes));
            mLaneList.SetNumChildObjects(count);
            // Under per-type limits a slot could not take a type that a later slot still holds
            // (stored lanes in another order than the generator's would all be refused and come
            // back empty). So a slot whose type another stored lane asks for, and which changes
            // type itself, gives that type up first. Any other slot keeps its type when its
            // stored type is refused, and so does a slot that gave its type up, while that type
            // is still free.
            std::array<int, RhythmicStepGeneratorLaneList::kMaxLanes> storedTypes{};
            std::array<int, RhythmicStepGeneratorLaneList::kMaxLanes> givenUp{};
            // The list's real size is asked again, so the loops stay within it even if it did not
            // take the full count.
            const int slots = std::min(count, mLaneList.GetNumChildObjects());
            for (int i = 0; i < slots; ++i)
            {
                // The number of the field set in the message's oneof tells the lane type; it is 0
                // when no lane is set. The slot's descriptor turns it into a type value.
                const ParameterValue stored(static_cast<int>(message.value_lanes(i).lane_case()));
                DynamicRhythmicStepGeneratorLane* slot = mLaneList.GetSlot(i);
                storedTypes[i] = slot != nullptr
                                     ? slot->GetLaneTypeDescriptor().ConvertValueFromStorage(stored).GetInt()
                                     : static_cast<int>(LaneTypeOff);
                givenUp[i] = LaneTypeOff;
            }
            // Example: the slots hold gate, sample and the message asks for sample, gate. Each
            // slot's type is wanted by the other, so both are set to Off and noted in givenUp. The
            // next loop can then give each slot its stored type.
            for (int i = 0; i < slots; ++i)
                if (DynamicRhythmicStepGeneratorLane* slot = mLaneList.GetSlot(i))
                {
                    const int own = slot->GetDynamicType();
                    if (own == LaneTypeOff || own == storedTypes[i])
                        continue;
                    // The slot's own entry needs no exception, because the test above has made
                    // sure that its stored type differs from the one it holds.
                    for (int j = 0; j < slots; ++j)
                        if (storedTypes[j] == own)
                        {
                            givenUp[i] = own;
                            slot->GetTypeParameter().SetValue(ParameterValue(static_cast<int>(LaneTypeOff)),
                                                              InternalImmediate);
                            break;
                        }
                }
            // Runs only after every slot has given up what it must, so an earlier slot is not
            // refused a type that a later one was about to release.
            for (int i = 0; i < slots; ++i)
                if (DynamicRhythmicStepGeneratorLane* slot = mLaneList.GetSlot(i))
                {
                    slot->Recall(message.value_lanes(i));
                    if (givenUp[i] == LaneTypeOff || slot->GetDynamicType() == storedTypes[i])
                        continue;
                    // Refused: the slot takes its old type back and reads that type's content
                    // the way a slot that kept it does.
                    slot->GetTypeParameter().SetValue(ParameterValue(givenUp[i]), InternalImmediate);
                    // Another slot may have taken the old type in the meantime. The content is
                    // read again only if the slot really got it back.
                    if (slot->GetDynamicType() == givenUp[i])
                        slot->Recall(message.value_lanes(i));
                }
            mLaneList.UpdateAllowedLanes();
            // Done once the types are settled and while the pause still holds, so the first tick
            // afterwards walks the recalled slots.
            mLaneList.UpdateActiveValueLaneExecutionOrderList();

            // Without a stored trigger the present trigger settings stay as they are.
            if (&message != &VellProtocolMessage::RhythmicStepGenerator::default_instance() && message.has_trigger())
                if (ModulatorTrigger* trigger = GetTrigger())
                    trigger->Recall(message.trigger());

            // The recalled timing lane may have another mode and new steps, so the enables are set
            // again from what it now holds.
            OnStepGenModeChanged(mTimingLane.GetStepGenMode());
            // Lanes created by the recall have not been given the master sequence control yet.
            HandOutMasterSequenceControl();
            LaneRecallEnded();
        });
}

// Comes at the end of a recall, when types, content and order are final. A derived kind that
// adjusts lanes after Recall calls it again when it has finished.
void RhythmicStepGenerator::LaneRecallEnded()
{
    for (int i = 0; i < mLaneList.GetNumChildObjects(); ++i)
        if (DynamicRhythmicStepGeneratorLane* slot = mLaneList.GetSlot(i))
            slot->OwnerRecallEnded();
}
} // namespace Calliven
