// VoiceVariationSettings: its eight amounts and their stored fields.
#include "Bank/VoiceVariationSettings.h"


namespace Calliven
{
using VoiceVariationMessage = VellProtocolMessage::VoiceVariationSettings;

// The master amount needs its own descriptor because its range runs to 200; the seven other
// amounts share PercentParameterDescriptor::UnsignedInstance.
PercentParameterDescriptor VoiceVariationSettings::MasterPercentParamDescriptor("Voice Variation Master", 0.0f,
                                                                                200.0f, false, true, true);

/** One amount and the message field that holds it. */
struct VoiceVariationSettings::StoredAmount
{
    // Pointers to members rather than to objects, so one static table serves every instance; Store
    // and Recall bind them with this and the message.
    IntParameter VoiceVariationSettings::*mParameter;
    VellProtocolMessage::FloatParameter* (VoiceVariationMessage::*mMutableField)();
    const VellProtocolMessage::FloatParameter& (VoiceVariationMessage::*mField)() const;
};

// Store and Recall both walk this table, so an amount without a row here is neither saved nor
// loaded. The size is fixed at 8: with fewer rows the remaining entries would hold null member
// pointers, which both loops would call through.
const VoiceVariationSettings::StoredAmount VoiceVariationSettings::sStoredAmounts[8] = {
    {&VoiceVariationSettings::mMaster, &VoiceVariationMessage::mutable_master_percent,
     &VoiceVariationMessage::master_percent},
    {&VoiceVariationSettings::mPitch, &VoiceVariationMessage::mutable_pitch_percent,
     &VoiceVariationMessage::pitch_percent},
    {&VoiceVariationSettings::mOscillator, &VoiceVariationMessage::mutable_oscillator_percent,
     &VoiceVariationMessage::oscillator_percent},
    {&VoiceVariationSettings::mFilter, &VoiceVariationMessage::mutable_filter_percent,
     &VoiceVariationMessage::filter_percent},
    {&VoiceVariationSettings::mAmp, &VoiceVariationMessage::mutable_amp_percent, &VoiceVariationMessage::amp_percent},
    {&VoiceVariationSettings::mEnvelope, &VoiceVariationMessage::mutable_envelope_percent,
     &VoiceVariationMessage::envelope_percent},
    {&VoiceVariationSettings::mLfo, &VoiceVariationMessage::mutable_lfo_percent, &VoiceVariationMessage::lfo_percent},
    {&VoiceVariationSettings::mPortamento, &VoiceVariationMessage::mutable_portamento_percent,
     &VoiceVariationMessage::portamento_percent},
};

VoiceVariationSettings::VoiceVariationSettings()
    : StorableServerObject<VoiceVariationMessage, ServerObject>("Voice Variation"), mMaster("Master"),
      mPitch("Pitch"), mOscillator("Oscillator"), mFilter("Filter"), mAmp("Amp"), mEnvelope("Envelope"),
      mLfo("LFO"), mPortamento("Portamento")
{
    const PercentParameterDescriptor* amount = &PercentParameterDescriptor::UnsignedInstance;
    RegisterParameter(mMaster, "Master", &MasterPercentParamDescriptor, ParameterValue(100), Enabled);
    RegisterParameter(mPitch, "Pitch", amount, ParameterValue(100), Enabled);
    RegisterParameter(mOscillator, "Oscillator", amount, ParameterValue(100), Enabled);
    RegisterParameter(mFilter, "Filter", amount, ParameterValue(100), Enabled);
    RegisterParameter(mAmp, "Amp", amount, ParameterValue(100), Enabled);
    RegisterParameter(mEnvelope, "Envelope", amount, ParameterValue(100), Enabled);
    // The LFO amount starts at 10 where the others start at 100. A Recall replaces this value even
    // when the field is absent, which then reads as 0.
    RegisterParameter(mLfo, "LFO", amount, ParameterValue(10), Enabled);
    RegisterParameter(mPortamento, "Portamento", amount, ParameterValue(100), Enabled);
}

VoiceVariationSettings::~VoiceVariationSettings()
{
    // The parameters are members, destroyed after this body but before the base class, so they
    // leave the child list while they still exist.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void VoiceVariationSettings::Store(VoiceVariationMessage& message) const
{
    // The kept fields go in first so that the current amounts win: after recalling a master of 150
    // and changing it to 80, the merge brings back 150 and the loop then writes 80. Before the
    // first Recall the merge adds nothing.
    message.MergeFrom(mKeptFields);
    for (const StoredAmount& amount : sStoredAmounts)
        (this->*amount.mParameter).StoreParameter((message.*amount.mMutableField)());
}

void VoiceVariationSettings::Recall(const VoiceVariationMessage& message)
{
    // CopyFrom clears the previous content first, so no field of an earlier recalled message
    // reaches a later Store.
    mKeptFields.CopyFrom(message);
    // Everything is kept: the amounts are stored over their fields as read.
    for (const StoredAmount& amount : sStoredAmounts)
        (this->*amount.mParameter).RecallParameter((message.*amount.mField)());
}
} // namespace Calliven
