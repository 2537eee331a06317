// Calliven::VoiceVariationSettings ("Voice Variation"): how much the voices of a sound differ
// from each other: a master amount (0..200 %) and one amount per area (pitch, oscillator,
// filter, amplifier, envelopes, LFOs, portamento; 0..100 %). A program patch whose voice
// model has voice variation owns one as its child; pitch modulation and modulators read its
// parameters (with their routings) on the sub-rate thread, through the voice data.
#pragma once

#include "Object/ServerObject.h"
#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/ModulatableIntParameter.h"

namespace Calliven
{
class VoiceVariationSettings : public ServerObject
{
public:
    VoiceVariationSettings();
    ~VoiceVariationSettings() override;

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

    /** "Voice Variation Master": 0..200 %, integer text, modulatable, smoothed. */
    static PercentParameterDescriptor MasterPercentParamDescriptor;

private:
    IntParameter mMaster;
    IntParameter mPitch;
    IntParameter mOscillator;
    IntParameter mFilter;
    IntParameter mAmp;
    IntParameter mEnvelope;
    IntParameter mLfo;
    IntParameter mPortamento;
};
} // namespace Calliven
