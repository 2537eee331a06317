// Effects of a slot: the effect object (EffectBase, the slot's ServerObject with the optional
// "Enable" and "Wet/Dry" parameters), the part of its audio-rate state the framework knows
// (EffectBaseAudioRateParams) and its DSP object (EffectDspBase).
//
// The DSP object and the audio-rate block are constructed in place, in memory that the slot
// reserves from the sizes the algorithm reports; they have no virtual destructor and live as
// long as that memory. The sub-rate operations (UpdateWetDryCoeffs, ProcessEnableParam,
// DoProcessSubRate) and the DSP Process read only the effect's own state, write only the
// block or signal they are given, take no lock and allocate nothing.
#pragma once

#include "Object/ServerObject.h"
#include "Parameter/ModulatableIntParameter.h"
#include "SubRate/Fx/EffectAlgorithmBase.h"
#include "Util/AudioSignal.h"

#include <cstdint>

namespace VellProtocolMessage
{
class ObjectInfo;
}

namespace Calliven
{
class ChannelValues;
class EffectSlotDsp;
struct StereoVoiceSignal;

/** The coefficients every effect mixes with; algorithms derive larger blocks from it. */
class EffectBaseAudioRateParams
{
public:
    /** A copy of the whole block constructed in memory (at least the block's size). */
    virtual EffectBaseAudioRateParams* Clone(void* memory) const = 0;

    std::int32_t mWetCoeffQ31 = 0;
    std::int32_t mDryCoeffQ31 = 0;
    float mWetCoeff = 0.0f;
    float mDryCoeff = 0.0f;
    std::int64_t mSlotValue = 0; // carried for the slot, not read by the framework

protected:
    EffectBaseAudioRateParams() = default;
    EffectBaseAudioRateParams(const EffectBaseAudioRateParams&) = default;
    EffectBaseAudioRateParams& operator=(const EffectBaseAudioRateParams&) = default;
    ~EffectBaseAudioRateParams() = default;
};

class EffectDspBase
{
public:
    using AudioBlock = StereoAudioSignal<float, 64>;

    virtual void DoInitialize(const EffectSlotDsp& /*slot*/) {}
    /** Processes one 64-frame block. Audio thread. */
    virtual void Process(const EffectSlotDsp& slot, const AudioBlock& input, AudioBlock* output) = 0;
    /** The same; the context is not needed by the framework. */
    virtual void Process(Context* /*context*/, const EffectSlotDsp& slot, const AudioBlock& input,
                         AudioBlock* output)
    {
        Process(slot, input, output);
    }
    /** Per-voice processing; nothing by default. */
    virtual void Process(const EffectSlotDsp& /*slot*/, const StereoVoiceSignal& /*input*/,
                         StereoVoiceSignal* /*output*/)
    {
    }

protected:
    EffectDspBase() = default;
    ~EffectDspBase() = default;
};

class EffectBase : public virtual ServerObject
{
public:
    enum WetDryParamType
    {
        WetDryUnipolar = 0,
        WetDryBipolar = 1,
    };
    enum FeatureFlags : unsigned
    {
        NoFeatures = 0,
        HasEnableParam = 1u << 0,
        HasWetDryParam = 1u << 1,
    };

    /** Registers "Enable" (non-modulatable switch, default on) and "Wet/Dry" (bipolar or
        unipolar percent, default wetDryDefault) when their feature bits are set; otherwise
        they stay unregistered at 0. The most derived class names the ServerObject. */
    EffectBase(const EffectSlotConfiguration& configuration, WetDryParamType wetDryType, int wetDryDefault,
               unsigned featureFlags);
    ~EffectBase() override;

    /** The slot configuration's context. */
    Context* GetContext() const override { return mConfiguration.GetContext(); }
    /** Whether "Enable" is on (an effect without it answers false); channel values unused. */
    virtual bool ProcessEnableParam(const ChannelValues* channelValues) const;
    /** Appends the algorithm's category (when it has one), then its name, as types. */
    virtual void UpdateManagedObjectInfo(VellProtocolMessage::ObjectInfo& info);
    virtual bool IsEffectEnabled() const;
    virtual void UpdateWetDryCoeffs(const ChannelValues* channelValues, EffectBaseAudioRateParams* params) const = 0;
    virtual void DoEnable() {}
    virtual void DoDisable() {}
    virtual void DoProcessSubRate(const ChannelValues* /*channelValues*/, EffectBaseAudioRateParams* /*params*/) {}
    /** Forwards to the two-argument form; the DSP object is not used here. */
    virtual void DoProcessSubRate(const ChannelValues* channelValues, EffectBaseAudioRateParams* params,
                                  const EffectDspBase* dsp);

    /** Wet 0 and dry full scale: Q31 0 and 0x7fffffff, floats 0.0 and 1.0. */
    void UpdateWetDryCoeffsBypass(const ChannelValues* channelValues, EffectBaseAudioRateParams* params) const;

    const EffectSlotConfiguration& GetSlotConfiguration() const { return mConfiguration; }
    BoolParameter& GetEnableParameter() { return mEnable; }
    IntParameter& GetWetDryParameter() { return mWetDry; }

private:
    EffectSlotConfiguration mConfiguration;
    BoolParameter mEnable;
    IntParameter mWetDry;
};
} // namespace Calliven
