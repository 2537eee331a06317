// The modulator trigger: parameters, the stored form and the four crossing tests.

#include "SubRate/Components/Modulator/ModulatorTrigger.h"

#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "SubRate/Components/Modulator/Trigger.pb.h"
#include "SubRate/Modulation/ChannelValues.h"
#include "SubRate/Modulation/ModulationContext.h"
#include "SubRate/Modulation/ModulationSource.pb.h"
#include "SubRate/Modulation/ModulationSourceData.h"

namespace Calliven
{
namespace
{
// Note number, velocity, exponential velocity, release velocity.
constexpr ModulationSourceId kFirstNoteSourceId = 255;
constexpr ModulationSourceId kLastNoteSourceId = 258;

// The result is null both for a missing owner and for an owner without a context, so callers test
// it before use.
ModulationContext* ContextOf(ServerObject* owner)
{
    return owner != nullptr ? owner->GetModulationContext() : nullptr;
}

/** Channel-level data is the channel's own record; a voice vector only points at it. */
bool IsChannelLevel(const ModulationSourceData* data)
{
    // The cast to the common base makes both pointers comparable as the same type. Null data
    // counts as not channel-level, which lets ReadSource pass it on unchecked.
    return data != nullptr && static_cast<const ModulationSourceData*>(data->GetChannelValues()) == data;
}

bool ChannelNoteOnFlag(const ModulationSourceData* data)
{
    // data must not be null here. The callers ask only after ReadSource has reported a note source
    // on channel-level data, which rules null out.
    const ChannelValues* channel = data->GetChannelValues();
    return channel != nullptr && channel->GetFlag(ChannelValues::NoteOnTrigger);
}

/** v at or past t in the trigger's direction. */
BoolVectorBase IsPast(FloatVectorBase v, float t)
{
    // A threshold of 0 belongs to the upward direction. With t = 0.5 a value of 0.5 is past; with
    // t = -0.5 a value of -0.7 is past and -0.3 is not.
    return t >= 0.0f ? v >= FloatVectorBase(t) : v <= FloatVectorBase(t);
}

void DeleteRoutings(ParameterBase& parameter)
{
    if (const int n = parameter.GetNumChildObjects(); n > 0)
        parameter.DeleteChildObjects(0, n, Object::InternalImmediate);
}
} // namespace

// The base class receives only the name, so the modulation context has to be taken from the owner
// argument, both for the selector and for its registration at the end.
ModulatorTrigger::ModulatorTrigger(ServerObject* owner, const char* name, bool withNoteOnParameter)
    : ServerObject(name), mHasNoteOnParameter(withNoteOnParameter), mEnable("Enable"),
      mSource("Trigger Source", ContextOf(owner), -1), mThreshold("Trigger Threshold"),
      mTriggerAtNoteOn("Trigger at Note-On (unused)")
{
    RegisterParameter(mEnable, "Enable", &BoolParameterDescriptor::NonModulatableInstance, ParameterValue(1), Enabled);
    AddChildObject(&mSource);
    RegisterParameter(mThreshold, "Trigger Threshold", &PercentParameterDescriptor::SignedNonModulatableInstance,
                      ParameterValue(50), Enabled);
    // The member exists in either case, but without registration it is no child. Code that uses it
    // therefore tests mHasNoteOnParameter first.
    if (mHasNoteOnParameter)
        RegisterParameter(mTriggerAtNoteOn, "Trigger At Note-On", &BoolParameterDescriptor::NonModulatableInstance,
                          ParameterValue(1), Enabled);
    // Fills the cached threshold from the default, so the sub-rate tests never see the initial
    // 0.0f of the atomic once construction is done.
    RecomputeNormalizedThreshold();
    if (ModulationContext* context = ContextOf(owner))
        context->GetModulationMatrix().RegisterSourceSelector(&mSource, context);
}

ModulatorTrigger::~ModulatorTrigger()
{
    // The children are members of this object and are destroyed before the base class is, so they
    // are taken out of the child list first.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void ModulatorTrigger::RecomputeNormalizedThreshold()
{
    const int max = mThreshold.GetParameterDescriptor()->GetMaxValue();
    // The stored number stands alone and publishes no other data, so relaxed order is enough
    // between the edit side and the sub-rate thread. With a maximum of 100, a raw value of -25
    // becomes -0.25; a maximum of 0 gives 0 instead of a division by zero.
    mNormalizedThreshold.store(max != 0 ? static_cast<float>(mThreshold.GetRawValue()) / static_cast<float>(max) : 0.0f,
                               std::memory_order_relaxed);
}

void ModulatorTrigger::HandleChildValueChanged(Object* child, ChangeType)
{
    // The threshold is the only parameter with a derived copy; the tests read the others directly.
    if (child == &mThreshold)
        RecomputeNormalizedThreshold();
}

void ModulatorTrigger::ResetParamValues()
{
    mEnable.SetValue(ParameterValue(1), InternalImmediate);
    mSource.SetValue(ParameterValue(0), InternalImmediate);
    mThreshold.SetValue(ParameterValue(50), InternalImmediate);
    if (mHasNoteOnParameter)
        mTriggerAtNoteOn.SetValue(ParameterValue(1), InternalImmediate);
    // Routings are child objects of the parameters, so they are deleted in a step of their own
    // after the values are set.
    DeleteRoutings(mEnable);
    DeleteRoutings(mThreshold);
    if (mHasNoteOnParameter)
        DeleteRoutings(mTriggerAtNoteOn);
}

// --- stored form -----------------------------------------------------------------------------

void ModulatorTrigger::Store(VellProtocolMessage::Trigger& message) const
{
    mEnable.StoreParameter(message.mutable_enable());
    mSource.StoreModulationSource(*message.mutable_source());
    mThreshold.StoreParameter(message.mutable_threshold_signed_percent());
    if (mHasNoteOnParameter)
        mTriggerAtNoteOn.StoreParameter(message.mutable_trigger_at_note_on());
}

void ModulatorTrigger::Recall(const VellProtocolMessage::Trigger& message)
{
    // The protobuf getter of an unset sub-message returns the shared default instance. Such a
    // message, or one without the field, takes the branch below, so "Enable" comes out on and
    // loses its old routings.
    if (&message != &VellProtocolMessage::Trigger::default_instance() && message.has_enable())
        mEnable.RecallParameter(message.enable());
    else
    {
        mEnable.SetValue(ParameterValue(1), InternalImmediate);
        DeleteRoutings(mEnable);
    }
    // A type naming no source, or an output index outside the source's, recalls as Off.
    mSource.RecallModulationSource(message.source(), 0);
    // Stored floats are hostile: the descriptor's conversion saturates and clips NaN,
    // infinities and huge values into the range.
    mThreshold.RecallParameter(message.threshold_signed_percent());
    if (mHasNoteOnParameter)
        mTriggerAtNoteOn.RecallParameter(message.trigger_at_note_on());
}

// --- sub-rate tests --------------------------------------------------------------------------

inline ModulatorTrigger::Reading ModulatorTrigger::ReadSource(const ModulationSourceData* data,
                                                              ModulationSourceId id) const
{
    // Without a cached source the selector is asked for an update, and this reading uses what it
    // can offer meanwhile. If that is null as well, the value stays 0.
    const ModulationSource* source = mSource.GetCachedSource();
    if (source == nullptr)
    {
        mSource.RequestUpdateSource();
        source = mSource.GetSourceForReading();
    }
    Reading reading{};
    if (source != nullptr)
        reading.mValue = source->GetValueVector(data, GetModulationSourceOutputIndex(id));
    // Both conditions matter: on a voice vector the note sources go through the ordinary crossing
    // test, and so do all other sources on channel data.
    reading.mNoteSourceOnChannel = id >= kFirstNoteSourceId && id <= kLastNoteSourceId && IsChannelLevel(data);
    return reading;
}

void ModulatorTrigger::Initialize(const ModulationSourceData* data, ModulatorTriggerSubRateParams& state,
                                  int lane) const
{
    state.ClearLane(lane);
    // Starting from the current value keeps a source that is already past the threshold from
    // firing at once. With a threshold of 0.5 and a source at 0.8, the lane must first fall below
    // 0.5 before the one-lane test can fire.
    if (IsEnableOn())
        state.mPreviousValue.SetLane(lane, ReadSource(data, mSource.GetSourceId()).mValue.GetLane(lane));
}

bool ModulatorTrigger::ProcessNoteOnShouldTrigger(const ModulationSourceData* data, int lane) const
{
    // Without the parameter, or with it on, the note-on starts the lane and the source is not
    // read.
    if (!mHasNoteOnParameter || mTriggerAtNoteOn.GetRawValue() != 0)
        return true;
    const ModulationSourceId id = mSource.GetSourceId();
    if (!IsEnableOn() || id == 0)
        return false;
    // This looks at the level, not at a crossing: a source already at or past the threshold is
    // enough. The lane state is neither read nor changed.
    return IsPast(ReadSource(data, id).mValue, GetNormalizedThreshold()).GetLane(lane);
}

bool ModulatorTrigger::ProcessSubRateShouldTrigger(const ModulationSourceData* data,
                                                   ModulatorTriggerSubRateParams& state, int lane) const
{
    const float t = GetNormalizedThreshold();
    const ModulationSourceId id = mSource.GetSourceId();
    Reading reading{};
    if (IsEnableOn())
        reading = ReadSource(data, id);
    const float v = reading.mValue.GetLane(lane);
    bool fire;
    if (reading.mNoteSourceOnChannel)
    {
        const bool passed = t >= 0.0f ? v >= t : v <= t;
        const bool flag = ChannelNoteOnFlag(data);
        // The flag is compared for inequality, so a change in either direction fires as long as
        // the value is past the threshold. Two notes of equal velocity show no crossing, but a
        // changed flag still separates them.
        fire = passed && flag != state.mPreviousNoteOnFlag.GetLane(lane);
        // The flag is remembered even when the value did not pass, so the same change cannot fire
        // at a later test.
        state.mPreviousNoteOnFlag.SetLane(lane, flag);
    }
    else
    {
        const float p = state.mPreviousValue.GetLane(lane);
        // With t = 0.5, a step from 0.4 to 0.5 fires here and a following step from 0.5 to 0.6
        // does not, since the previous value must lie strictly before the threshold.
        fire = t >= 0.0f ? (p < t && v >= t) : (p > t && v <= t);
    }
    state.mPreviousValue.SetLane(lane, v);
    // The mask is only ever set here; a lane that does not fire keeps its earlier mark until
    // ClearLane removes it.
    if (fire)
        state.mFired.SetLane(lane, true);
    return fire;
}

BoolVectorBase ModulatorTrigger::ProcessSubRateShouldTrigger(const ModulationSourceData* data,
                                                             ModulatorTriggerSubRateParams& state,
                                                             BoolVectorBase activeLanes) const
{
    const ModulationSourceId id = mSource.GetSourceId();
    // Returning early leaves the state untouched, so the next test that runs compares with the
    // value of the last one that did.
    if (!IsEnableOn() || id == 0)
        return BoolVectorBase();
    const float t = GetNormalizedThreshold();
    const FloatVectorBase tv(t);
    const Reading reading = ReadSource(data, id);
    const FloatVectorBase v = reading.mValue;
    BoolVectorBase fired;
    if (reading.mNoteSourceOnChannel)
    {
        // The channel has a single flag, which is spread over all four lanes.
        const BoolVectorBase flag(ChannelNoteOnFlag(data));
        // Both masks are all ones or zero per lane, so XOR tells where they differ.
        fired = IsPast(v, t) & (state.mPreviousNoteOnFlag ^ flag);
        state.mPreviousNoteOnFlag = flag;
    }
    else
    {
        const FloatVectorBase p = state.mPreviousValue;
        // The threshold itself belongs to the near side in this form. With t = 0.5, a step from
        // 0.4 to 0.5 does not fire, while one from 0.5 to 0.6 does.
        fired = t >= 0.0f ? ((p <= tv) & (v > tv)) : ((p >= tv) & (v < tv));
    }
    // History is written for all four lanes and only the result is masked, so an inactive lane
    // still has an up-to-date previous value when it becomes active.
    state.mPreviousValue = v;
    return fired & activeLanes;
}

bool ModulatorTrigger::ProcessSubRateShouldTrigger(const ChannelValues& channel,
                                                   ModulatorTriggerSubRateParams& state) const
{
    // The mask covers all lanes, so lane 0 of the result is never masked away. The state passed in
    // is advanced in all four lanes.
    return ProcessSubRateShouldTrigger(&channel, state, BoolVectorBase(true)).GetLane(0);
}

void ModulatorTrigger::ProcessSubRateShouldTriggerOrRelease(const ModulationSourceData* data,
                                                            ModulatorTriggerSubRateParams& state,
                                                            BoolVectorBase& triggerLanes,
                                                            BoolVectorBase& releaseLanes,
                                                            BoolVectorBase activeLanes) const
{
    const ModulationSourceId id = mSource.GetSourceId();
    if (!IsEnableOn() || id == 0)
    {
        // Both results are written on every path, so the caller need not clear them beforehand.
        triggerLanes = BoolVectorBase();
        releaseLanes = BoolVectorBase();
        return;
    }
    const FloatVectorBase tv(GetNormalizedThreshold());
    const FloatVectorBase v = ReadSource(data, id).mValue;
    const FloatVectorBase p = state.mPreviousValue;
    // The two masks exclude each other in a lane, since the value cannot be above and below the
    // threshold at once. Arriving exactly on it sets neither; the next move away decides. From 0.5
    // with a threshold of 0.5, a step to 0.6 is up and one to 0.4 is down.
    const BoolVectorBase up = (p <= tv) & (tv < v);
    const BoolVectorBase down = (v < tv) & (tv <= p);
    // A negative threshold swaps the roles: with -0.5, moving from -0.4 to -0.6 triggers and
    // moving back releases.
    const bool rising = GetNormalizedThreshold() >= 0.0f;
    triggerLanes = (rising ? up : down) & activeLanes;
    releaseLanes = (rising ? down : up) & activeLanes;
    state.mPreviousValue = v;
}
} // namespace Calliven
