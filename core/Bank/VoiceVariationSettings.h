// Calliven::VoiceVariationSettings ("Voice Variation"): how much the voices of a sound differ
// from each other: a master amount (0..200 %) and one amount per area (pitch, oscillator,
// filter, amplifier, envelopes, LFOs, portamento; 0..100 %). A program patch whose voice
// model has voice variation owns one as its child; pitch modulation and modulators read its
// parameters (with their routings) on the sub-rate thread, through the voice data.
//
// Stored as VellProtocolMessage::VoiceVariationSettings, one FloatParameter per amount (the
// table in VoiceVariationSettings.cpp). original_master_percent is not interpreted: it is
// written back as it was last read. Store and Recall run on the edit side.
#pragma once

#include "Bank/VoiceVariationSettings.pb.h"
#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Storage/StorableServerObject.h"

namespace Calliven
{
class VoiceVariationSettings
    : public StorableServerObject<VellProtocolMessage::VoiceVariationSettings, ServerObject>
{
public:
    using MessageType = VellProtocolMessage::VoiceVariationSettings;

    VoiceVariationSettings();
    ~VoiceVariationSettings() override;

    /** Every amount into its field, and original_master_percent as last read. */
    void Store(MessageType& message) const override;
    /** Every amount from its field (an absent field reads as the default FloatParameter, 0 %);
        original_master_percent is kept for the next Store. */
    void Recall(const MessageType& message) override;

    IntParameter& GetMaster() { return mMaster; }
    IntParameter& GetPitch() { return mPitch; }
    IntParameter& GetOscillator() { return mOscillator; }
    IntParameter& GetFilter() { return mFilter; }
    IntParameter& GetAmp() { return mAmp; }
    IntParameter& GetEnvelope() { return mEnvelope; }
    IntParameter& GetLfo() { return mLfo; }
    IntParameter& GetPortamento() { return mPortamento; }
    const IntParameter& GetMaster() const { return mMaster; }
    const IntParameter& GetPitch() const { return mPitch; }
    const IntParameter& GetEnvelope() const { return mEnvelope; }
    const IntParameter& GetLfo() const { return mLfo; }

    /** "Voice Variation Master": 0..200 %, integer text, modulatable, smoothed. */
    static PercentParameterDescriptor MasterPercentParamDescriptor;

private:
    struct StoredAmount;
    static const StoredAmount sStoredAmounts[8];

    IntParameter mMaster;
    IntParameter mPitch;
    IntParameter mOscillator;
    IntParameter mFilter;
    IntParameter mAmp;
    IntParameter mEnvelope;
    IntParameter mLfo;
    IntParameter mPortamento;
    /** The message last recalled (original_master_percent, unknown fields); stores write the
        amounts over it. */
    MessageType mKeptFields;
};
} // namespace Calliven
