// The gate process: its mode descriptors, the comparison and the stored form.

#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessGate.h"

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "SubRate/Modulation/ModulationContext.h"
#include "SubRate/Modulation/ModulationSource.pb.h"

#include <limits>

namespace Calliven
{
namespace
{
// Chooses per voice lane between two outputs by comparing a control value with a threshold. Both
// outputs share one helper type, which yields a fixed value, a selected source or the process
// input and also stores and recalls itself. The control is read live on each Calculate, or taken
// from per-voice state that Initialize filled earlier. That state must therefore be created by
// CreateProcessSubRateParams and initialized for a lane before Calculate can use a captured
// control there.
const char* const GateControlSourceModeNames[] = {"Control Source", "Process Input"};
// The names stand in the order of the mode values, so a new mode also needs the count in the
// descriptor's constructor and an entry in its storage converter.
const char* const GateOutputModeNames[] = {"Fixed Value", "Source Value", "Process Input Value"};

// Shared by the threshold and both fixed values, which keeps them on the same signed percentage
// scale.
const PercentHundredthsParameterDescriptor* const PercentDescriptor =
    &PercentHundredthsParameterDescriptor::SignedNonModulatableInstance;

// Accepts a null owner, so the constructor's initializer list can build the selectors with a null
// context instead of dereferencing the owner.
ModulationContext* GateSourceContextOf(ServerObject* owner)
{
    return owner != nullptr ? owner->GetModulationContext() : nullptr;
}

} // namespace

// Maps the two list positions to the same numbers in storage. Its definition precedes the
// descriptor instance that points to it, and objects in one translation unit are initialized in
// order of definition.
const GateControlSourceModeParameterDescriptor::StorageConverter
    GateControlSourceModeParameterDescriptor::sStorageConverter{0, 1};

GateControlSourceModeParameterDescriptor::GateControlSourceModeParameterDescriptor()
    : FixedStringListParameterDescriptor("Modulation Process Gate Control Source Mode", GateControlSourceModeNames, 2,
                                         &sStorageConverter, false, 0)
{
}

const GateControlSourceModeParameterDescriptor sParamDescGateControlSourceMode;

const GateOutputModeParameterDescriptor::StorageConverter GateOutputModeParameterDescriptor::sStorageConverter{0, 1,
                                                                                                               2};

// The 3 has to match both the name array and the converter's entries; the last argument makes the
// first name the default.
GateOutputModeParameterDescriptor::GateOutputModeParameterDescriptor()
    : FixedStringListParameterDescriptor("Modulation Process Gate Output Mode", GateOutputModeNames, 3,
                                         &sStorageConverter, false, 0)
{
}

const GateOutputModeParameterDescriptor sParamDescGateOutputMode;

// Lane numbers are masked to 0..3, so 5 addresses lane 1. The cast is unchecked: source has to be
// a gate state as well.
void ModulationProcessGateSubRateParams::CopyLane(int toLane, int fromLane,
                                                  const ModulationProcessBaseSubRateParams& source)
{
    mCapturedControl[toLane & 3] =
        static_cast<const ModulationProcessGateSubRateParams&>(source).mCapturedControl[fromLane & 3];
}

// --- one output ------------------------------------------------------------------------------

ModulationProcessGate::GateThreshold::GateThreshold(const char* modeName, const char* sourceName,
                                                    const char* fixedValueName, ModulationContext* context)
    : mModeName(modeName), mFixedValueName(fixedValueName), mMode(modeName), mSource(sourceName, context, -1),
      mFixedValue(fixedValueName)
{
}

// Produces a value for all four lanes, whichever of them end up using it. A fixed value of 25%
// becomes 0.25 in each lane, while a source or the input can differ between lanes.
FloatVectorBase ModulationProcessGate::GateThreshold::Read(FloatVectorBase input,
                                                           const ModulationSourceData* data) const
{
    switch (mMode.GetRawValue())
    {
    case ProcessInputValue:
        return input;
    case FixedValue:
        return FloatVectorBase(PercentHundredthsAsFactor(mFixedValue));
    default:
        // Source Value, and any mode outside the list.
        return ReadSelectedSourceValue(mSource, data);
    }
}

void ModulationProcessGate::GateThreshold::Store(VellProtocolMessage::ModulationProcessGate::Threshold& message) const
{
    // The mode goes out through GetValueToStore, the counterpart of NoteRecalledStoredValue in
    // Recall, whereas the percentage uses the plain storage value. Source and fixed value are
    // written whatever the mode, so the settings of an inactive mode survive a save.
    message.set_mode(static_cast<VellProtocolMessage::ModulationProcessGate::Threshold::Mode>(
        mMode.GetValueToStore().GetInt()));
    mSource.StoreModulationSource(*message.mutable_source());
    message.set_value_signed_percent(mFixedValue.GetValueForStorage().GetFloat());
}

void ModulationProcessGate::GateThreshold::Recall(const VellProtocolMessage::ModulationProcessGate::Threshold& message)
{
    mMode.SetValueFromStorage(ParameterValue(static_cast<int>(message.mode())));
    // Hands over the number exactly as the message holds it, after the parameter itself has been
    // set from it.
    mMode.NoteRecalledStoredValue(message.mode());
    mSource.RecallModulationSource(message.source(), 0);
    mFixedValue.SetValueFromStorage(ParameterValue(message.value_signed_percent()));
}

// --- the process -----------------------------------------------------------------------------

ModulationProcessGate::ModulationProcessGate(ServerObject* owner, const char* name)
    : StorableServerObject(name, ModulationProcessType::Gate),
      mControlSource("Control Source", GateSourceContextOf(owner), -1),
      mBelow("Below Threshold Mode", "Below Threshold Source", "Below Threshold Fixed Value", GateSourceContextOf(owner)),
      mAbove("Above Threshold Mode", "Above Threshold Source", "Above Threshold Fixed Value", GateSourceContextOf(owner))
{
    // Children are added by address, so they have to be members that live as long as this object;
    // the destructor takes them off the list again.
    AddChildObject(&mControlSource);
    RegisterParameter(mControlAtNoteOnOnly, "Control at Note-On Only", &BoolParameterDescriptor::NonModulatableInstance,
                      ParameterValue(0), Enabled);
    RegisterParameter(mControlSourceMode, "Control Source Mode", &sParamDescGateControlSourceMode,
                      ParameterValue(ControlSource), Enabled);
    RegisterParameter(mThreshold, "Threshold", PercentDescriptor, ParameterValue(0), Enabled);
    // Below is registered before above, with identical defaults. As both start as a fixed value of
    // 0, a new gate outputs 0 on either side of the threshold.
    for (GateThreshold* output : {&mBelow, &mAbove})
    {
        RegisterParameter(output->mMode, output->mModeName, &sParamDescGateOutputMode, ParameterValue(FixedValue),
                          Enabled);
        AddChildObject(&output->mSource);
        RegisterParameter(output->mFixedValue, output->mFixedValueName, PercentDescriptor, ParameterValue(0),
                          Enabled);
    }
    // All three selectors are registered whatever the modes are, so changing a mode later needs no
    // new registration. Without a context none is.
    if (ModulationContext* context = GateSourceContextOf(owner))
        for (ModulationSourceSelector* selector : {&mControlSource, &mBelow.mSource, &mAbove.mSource})
            context->GetModulationMatrix().RegisterSourceSelector(selector, context);
}

ModulationProcessGate::~ModulationProcessGate()
{
    // Empties the base's child list before the selectors and parameters it refers to are destroyed
    // as members.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

// Builds the state in the memory the caller passes. Its type must stay the one that Initialize,
// Calculate and CopyLane cast to without a check.
ModulationProcessBaseSubRateParams* ModulationProcessGate::CreateProcessSubRateParams(void* place) const
{
    return ConstructModulationProcessSubRateParams<ModulationProcessGateSubRateParams>(place);
}

// Any mode other than ControlSource falls through to the process input.
FloatVectorBase ModulationProcessGate::ReadControl(FloatVectorBase input, const ModulationSourceData* data) const
{
    if (mControlSourceMode.GetRawValue() == ControlSource)
        return ReadSelectedSourceValue(mControlSource, data);
    return input;
}

// Captures the control for the lanes set in mask and leaves the other lanes' captures alone. It
// does so even when the note-on option is off, so switching the option on during a note finds a
// value from that note's start.
void ModulationProcessGate::Initialize(FloatVectorBase input, const ModulationSourceData* data,
                                       ModulationProcessBaseSubRateParams* state, BoolVectorBase mask)
{
    auto* s = static_cast<ModulationProcessGateSubRateParams*>(state);
    const FloatVectorBase captured = FloatVectorBase::LoadAligned(s->mCapturedControl);
    // The capture is always a finite number. An infinite control at the start is captured as
    // the largest finite number of its sign, which compares with every threshold as the
    // infinity does; one that is not a number keeps the capture before it (0 for a new state).
    const FloatVectorBase previous = FiniteInputOr(captured, FloatVectorBase(0.0f));
    const FloatVectorBase control = ReadControl(input, data);
    const FloatVectorBase largest(std::numeric_limits<float>::max());
    // Turns an infinity into the largest finite float of its sign. NaN lanes are not settled here
    // but by the isNumber selection below.
    const FloatVectorBase bounded = FloatVectorBase::Min(FloatVectorBase::Max(control, -largest), largest);
    // Ordered comparisons with NaN are false, so this holds for every number, including both
    // infinities, and fails for NaN alone.
    const BoolVectorBase isNumber = control <= FloatVectorBase(std::numeric_limits<float>::infinity());
    // With an earlier capture of 0.3, a masked lane whose control is 0.7 stores 0.7, one whose
    // control is NaN keeps 0.3, and an unmasked lane keeps 0.3 whatever its control.
    FloatVectorBase::Select(mask, FloatVectorBase::Select(isNumber, bounded, previous), previous)
        .StoreAligned(s->mCapturedControl);
}

// Evaluates both outputs and then selects, because the lanes may fall on different sides. Equality
// counts as above: at a threshold of 50%, a control of 0.5 takes the above output and 0.49 the
// below one.
FloatVectorBase ModulationProcessGate::Calculate(FloatVectorBase input, const ModulationSourceData* data,
                                                 ModulationProcessBaseSubRateParams* state, BoolVectorBase) const
{
    const FloatVectorBase below = mBelow.Read(input, data);
    const FloatVectorBase above = mAbove.Read(input, data);
    // Just the control is frozen by the note-on option; the outputs and the threshold still follow
    // their current values. The state is dereferenced only with the option on, and must then be a
    // valid gate state.
    const FloatVectorBase control =
        mControlAtNoteOnOnly.GetRawValue() != 0
            ? FloatVectorBase::LoadAligned(static_cast<const ModulationProcessGateSubRateParams*>(state)->mCapturedControl)
            : ReadControl(input, data);
    // +inf is a number over every threshold (above), -inf one under it (below); a control that
    // is not a number fails the comparison (below).
    return FloatVectorBase::Select(FloatVectorBase(PercentHundredthsAsFactor(mThreshold)) <= control, above, below);
}

// Looks at the selected sources without regard to the modes, so a voice-level source in a selector
// that is not in use still makes this true.
bool ModulationProcessGate::UsesVoiceModulationSource() const
{
    return IsVoiceLevelModulationSourceId(mControlSource.GetSourceId()) ||
           IsVoiceLevelModulationSourceId(mBelow.mSource.GetSourceId()) ||
           IsVoiceLevelModulationSourceId(mAbove.mSource.GetSourceId());
}

void ModulationProcessGate::Store(VellProtocolMessage::ModulationProcessGate& message) const
{
    // Each mutable_ call creates its submessage if needed, so the control source and both
    // threshold groups are present in the stored form.
    mControlSource.StoreModulationSource(*message.mutable_control_source());
    message.set_control_at_note_on_only(mControlAtNoteOnOnly.GetRawValue() != 0);
    message.set_control_threshold_signed_percent(mThreshold.GetValueForStorage().GetFloat());
    message.set_control_source_mode(static_cast<VellProtocolMessage::ModulationProcessGate::ControlSourceMode>(
        mControlSourceMode.GetValueToStore().GetInt()));
    mBelow.Store(*message.mutable_below_threshold());
    mAbove.Store(*message.mutable_above_threshold());
}

void ModulationProcessGate::Recall(const VellProtocolMessage::ModulationProcessGate& message)
{
    mControlSource.RecallModulationSource(message.control_source(), 0);
    // The flag is held as an integer parameter, so the bool becomes 1 or 0; Calculate tests it for
    // non-zero.
    mControlAtNoteOnOnly.SetValueFromStorage(ParameterValue(message.control_at_note_on_only() ? 1 : 0));
    mThreshold.SetValueFromStorage(ParameterValue(message.control_threshold_signed_percent()));
    mControlSourceMode.SetValueFromStorage(ParameterValue(static_cast<int>(message.control_source_mode())));
    // Follows the same order as the output modes: set the parameter first, then note the number
    // the message held.
    mControlSourceMode.NoteRecalledStoredValue(message.control_source_mode());
    // An absent group reads as its default instance.
    mBelow.Recall(message.below_threshold());
    mAbove.Recall(message.above_threshold());
}
} // namespace Calliven
