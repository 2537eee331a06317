// Macros: the type descriptor, the assignable macro and a program's macro modifiers.
#include "Bank/MacroModifiers.h"

#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/StringParameterDescriptor.h"
#include "Storage/KeptFields.h"

#include <algorithm>

namespace Calliven
{
using AssignableMessage = VellProtocolMessage::AssignableMacroModifier;
using ProgramMacrosMessage = VellProtocolMessage::ProgramMacroModifiers;

// Indexed by the list position that AssignableMacroType gives, so the texts must keep that enum's
// order: position 1 is ContinuousZeroPlus and shows as "Continuous (+)".
const char* const AssignableMacroTypeNames[4] = {"Continuous (-/+)", "Continuous (+)", "Switch (-/+)",
                                                 "Switch (0/+)"};

// One stored type per list position, in the order of the names above: position 3, "Switch (0/+)",
// pairs with SWITCH_ZERO_PLUS. Swapping two entries would change what existing stored messages
// mean. Being defined ahead of sParamDescAssignableMacroType, it is constructed before the
// descriptor that points at it.
const ParameterDescriptorAssignableMacroType::StorageConverter ParameterDescriptorAssignableMacroType::sStorageConverter{
    AssignableMessage::CONTINUOUS_MINUS_PLUS, AssignableMessage::CONTINUOUS_ZERO_PLUS,
    AssignableMessage::SWITCH_MINUS_PLUS, AssignableMessage::SWITCH_ZERO_PLUS};

ParameterDescriptorAssignableMacroType::ParameterDescriptorAssignableMacroType()
    : FixedStringListParameterDescriptor("Assignable Macro Type", AssignableMacroTypeNames, 4, &sStorageConverter,
                                         false, 0)
{
}

const ParameterDescriptorAssignableMacroType sParamDescAssignableMacroType;

namespace
{
/** A macro's name: any length, kept as stored. */
const StringParameterDescriptor sMacroNameDescriptor("Assignable Macro Name", 0);
} // namespace

AssignableMacroModifier::AssignableMacroModifier(const char* name)
    : StorableServerObject<AssignableMessage, ServerObject>(name)
{
    RegisterParameter(mMacroName, "Name", &sMacroNameDescriptor, ParameterValue(std::string()), Enabled);
    RegisterParameter(mValue, "Value", &PercentParameterDescriptor::SignedInstance, ParameterValue(0), Enabled);
    // The parameter holds the list position, not the stored enum value; the descriptor's converter
    // stands between the two.
    RegisterParameter(mType, "Type", &sParamDescAssignableMacroType,
                      ParameterValue(static_cast<int>(AssignableMacroType::ContinuousMinusPlus)), Enabled);
}

AssignableMacroModifier::~AssignableMacroModifier()
{
    // Detaches the children in the destructor body, while the member parameters still exist; they
    // are destroyed right after it, before the base class.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void AssignableMacroModifier::Store(AssignableMessage& message) const
{
    // The kept message goes in first and the current values over it; in the other order the merge
    // would bring the old recalled values back.
    message.MergeFrom(mKept);
    message.set_name(mMacroName.GetRawValue());
    mValue.StoreParameter(message.mutable_value_signed_percent());
    mType.StoreParameter(message.mutable_type());
}

void AssignableMacroModifier::Recall(const AssignableMessage& message)
{
    mKept.CopyFrom(message);
    // The name is a plain string field without a parameter message, so it is set directly; an
    // absent one reads as empty.
    mMacroName.SetValue(ParameterValue(message.name()), InternalImmediate);
    mValue.RecallParameter(message.value_signed_percent());
    mType.RecallParameter(message.type());
}

/** One change and the message field that holds it. */
struct ProgramMacroModifiers::StoredAmount
{
    // A pointer to member rather than to an object, so one static table serves all instances
    // through this->*.
    IntParameter ProgramMacroModifiers::*mParameter;
    const char* mName;
    VellProtocolMessage::FloatParameter* (ProgramMacrosMessage::*mMutableField)();
    const VellProtocolMessage::FloatParameter& (ProgramMacrosMessage::*mField)() const;
};

// Builds both accessors from one field name, so a row cannot store to one field and recall from
// another.
#define CALLIVEN_MACRO_AMOUNT(member, name, field)                                                                     \
    {&ProgramMacroModifiers::member, name, &ProgramMacrosMessage::mutable_##field, &ProgramMacrosMessage::field}
// Drives the constructor, Store and Recall alike, and its order is the order of registration. A
// new amount needs a row here and the size raised here and in the header; a size without its row
// would leave null member pointers that those loops then follow.
const ProgramMacroModifiers::StoredAmount ProgramMacroModifiers::sStoredAmounts[9] = {
    CALLIVEN_MACRO_AMOUNT(mFilterFrequency, "Filter Frequency", filter_frequency_signed_percent),
    CALLIVEN_MACRO_AMOUNT(mFilterResonance, "Filter Resonance", filter_resonance_signed_percent),
    CALLIVEN_MACRO_AMOUNT(mFilterEgIntensity, "Filter EG Intensity", filter_eg_intensity_signed_percent),
    CALLIVEN_MACRO_AMOUNT(mEgAttackTime, "EG Attack Time", eg_attack_time_signed_percent),
    CALLIVEN_MACRO_AMOUNT(mEgDecayTime, "EG Decay Time", eg_decay_time_signed_percent),
    CALLIVEN_MACRO_AMOUNT(mEgSustainLevel, "EG Sustain Level", eg_sustain_level_signed_percent),
    CALLIVEN_MACRO_AMOUNT(mEgReleaseTime, "EG Release Time", eg_release_time_signed_percent),
    CALLIVEN_MACRO_AMOUNT(mPitchLfoIntensity, "Pitch LFO Intensity", pitch_lfo_intensity_signed_percent),
    CALLIVEN_MACRO_AMOUNT(mPitchLfoFrequency, "Pitch LFO Frequency", pitch_lfo_frequency_signed_percent),
};
#undef CALLIVEN_MACRO_AMOUNT

ProgramMacroModifiers::ProgramMacroModifiers(const char* name)
    : StorableServerObject<ProgramMacrosMessage, ServerObject>(name)
{
    for (const StoredAmount& amount : sStoredAmounts)
        RegisterParameter(this->*amount.mParameter, amount.mName, &PercentParameterDescriptor::SignedInstance,
                          ParameterValue(0), Enabled);
    AddChildObject(&mAssignable);
}

ProgramMacroModifiers::~ProgramMacroModifiers()
{
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void ProgramMacroModifiers::Store(ProgramMacrosMessage& message) const
{
    // Merging appends repeated fields, so this relies on mKept holding no assignable macros: with
    // three of them kept, the loop below would bring the stored list to six. For the same reason
    // the message should arrive with an empty list.
    message.MergeFrom(mKept);
    for (const StoredAmount& amount : sStoredAmounts)
        (this->*amount.mParameter).StoreParameter((message.*amount.mMutableField)());
    const int count = mAssignable.GetNumChildObjects();
    message.mutable_assignable()->Reserve(count);
    for (int i = 0; i < count; ++i)
        static_cast<const AssignableMacroModifier*>(mAssignable.GetMutableChildObject(i))->Store(*message.add_assignable());
}

bool ProgramMacroModifiers::CheckStoredForm(const ProgramMacrosMessage& message, std::string& error) const
{
    return SoundTreeLimits::CheckProgramMacros(message, error);
}

void ProgramMacroModifiers::Recall(const ProgramMacrosMessage& message)
{
    for (const StoredAmount& amount : sStoredAmounts)
        (this->*amount.mParameter).RecallParameter((message.*amount.mField)());
    mKept.CopyFrom(message);
    // Has to follow the copy. It strips the list from mKept, since the macro objects write their
    // own elements and keep their own unknown fields.
    KeepAllFieldsExcept(mKept, {ProgramMacrosMessage::kAssignableFieldNumber});
    mAssignable.SetNumChildObjects(message.assignable_size());
    // The group's size is read back rather than assumed, because the list has a maximum. The
    // smaller count keeps both indexes valid: a group of 8 facing a message of 10 recalls elements
    // 0 to 7.
    const int count = std::min(mAssignable.GetNumChildObjects(), message.assignable_size());
    for (int i = 0; i < count; ++i)
        static_cast<AssignableMacroModifier*>(mAssignable.GetMutableChildObject(i))->Recall(message.assignable(i));
}
} // namespace Calliven
