// Macros: the assignable macros of programs and performances and a program's macro modifiers
// (nine changes in signed percent to its filter, envelope and pitch-LFO settings, and its
// list of assignable macros). The objects hold and store the values; the modulation routing
// reads them as sources.
//
// Stored as VellProtocolMessage::AssignableMacroModifier and ProgramMacroModifiers. A macro's
// type passes through the table of ParameterDescriptorAssignableMacroType, whose list order
// is not the stored order (0, 3, 2, 1); an unknown stored type reads "Continuous (-/+)".
// Store and Recall run on the edit side.
#pragma once

#include "Bank/ProgramMacroModifiers.pb.h"
#include "Bank/SoundTreeLimits.h"
#include "Object/DynamicSizeObjectGroup.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/StorableServerObject.h"

namespace Calliven
{
/** A macro's behaviour, in list order. */
enum class AssignableMacroType
{
    ContinuousMinusPlus = 0,
    ContinuousZeroPlus = 1,
    SwitchMinusPlus = 2,
    SwitchZeroPlus = 3,
};

extern const char* const AssignableMacroTypeNames[4];

/** "Assignable Macro Type", stored as AssignableMacroModifier.Type. Not modulatable. */
class ParameterDescriptorAssignableMacroType : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter =
        TableMappingStorageConverter<VellProtocolMessage::AssignableMacroModifier::Type, AssignableMacroType, 4, 0>;
    ParameterDescriptorAssignableMacroType();

    static const StorageConverter sStorageConverter;
};

extern const ParameterDescriptorAssignableMacroType sParamDescAssignableMacroType;

class AssignableMacroModifier
    : public StorableServerObject<VellProtocolMessage::AssignableMacroModifier, ServerObject>
{
public:
    using MessageType = VellProtocolMessage::AssignableMacroModifier;

    /** An empty name, value 0, "Continuous (-/+)". */
    explicit AssignableMacroModifier(const char* name);
    ~AssignableMacroModifier() override;

    void Store(MessageType& message) const override;
    void Recall(const MessageType& message) override;

    StringParameter mMacroName{"Name"};
    IntParameter mValue{"Value"};
    IntParameter mType{"Type"};

private:
    /** The message last recalled; stores write this object's fields over it, so what it does
        not write (unknown fields, switch modulation modes) stays. */
    MessageType mKept;
};

/** The assignable macros of an owner, in order, named by their positions. */
using AssignableMacroModifierList =
    DynamicSizeObjectGroup<AssignableMacroModifier, SoundTreeLimits::kAssignableMacrosPerProgram>;

class ProgramMacroModifiers : public StorableServerObject<VellProtocolMessage::ProgramMacroModifiers, ServerObject>
{
public:
    using MessageType = VellProtocolMessage::ProgramMacroModifiers;

    /** Every change 0, no assignable macros. */
    explicit ProgramMacroModifiers(const char* name = "Macro Modifiers");
    ~ProgramMacroModifiers() override;

    /** The nine changes, then one element per assignable macro in list order. */
    void Store(MessageType& message) const override;
    /** The nine changes; the list takes as many macros as the message holds, in its order. */
    void Recall(const MessageType& message) override;
    /** Refuses counts beyond SoundTreeLimits. */
    bool CheckStoredForm(const MessageType& message, std::string& error) const override;

    IntParameter mFilterFrequency{"Filter Frequency"};
    IntParameter mFilterResonance{"Filter Resonance"};
    IntParameter mFilterEgIntensity{"Filter EG Intensity"};
    IntParameter mEgAttackTime{"EG Attack Time"};
    IntParameter mEgDecayTime{"EG Decay Time"};
    IntParameter mEgSustainLevel{"EG Sustain Level"};
    IntParameter mEgReleaseTime{"EG Release Time"};
    IntParameter mPitchLfoIntensity{"Pitch LFO Intensity"};
    IntParameter mPitchLfoFrequency{"Pitch LFO Frequency"};
    AssignableMacroModifierList mAssignable{"Assignable"};

private:
    struct StoredAmount;
    static const StoredAmount sStoredAmounts[9];
    /** The message last recalled without the assignable macros (which write themselves);
        stores write the nine amounts over it. */
    MessageType mKept;
};
} // namespace Calliven
