// Calliven::KeyTrack: the key-tracking modulator, kind 5 of a modulator slot. Each voice's
// key-tracking note maps to a value from -1 to 1 along four straight segments that meet at
// the low, mid and high keys; the curve passes through 0 at the mid key. No trigger, no
// time behaviour: a lane's output is computed when it starts and at every tick. Stored as
// the message KeyTrack.
#pragma once

#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/Modulator/KeyTrack/KeyTrack.pb.h"
#include "SubRate/Components/Modulator/ModulatorBase.h"

namespace Calliven
{
/** A slope in hundredths, -1201..1201; the two ends are the infinite slopes, shown as
    "-Inf" and "+Inf". Not modulatable, smoothed, stored as the float slope / 100. */
class KeyTrackSlopeParameterDescriptor : public ScaledValueParameterDescriptor<100>
{
public:
    KeyTrackSlopeParameterDescriptor();

    /** "-Inf" at or below the minimum, "+Inf" at or above the maximum, else the slope with
        two decimals and "+" from 0.01 up. */
    std::string ConvertValueToText(const ParameterValue& value) const override;
};

/** Key tracking keeps nothing per lane beyond the base block. */
class KeyTrackSubRateParams : public ModulatorBaseSubRateParams
{
};

class KeyTrack : public StorableServerObject<VellProtocolMessage::KeyTrack, ModulatorBase, false>
{
public:
    using MessageType = VellProtocolMessage::KeyTrack;
    using Params = KeyTrackSubRateParams;

    /** The slot's type number of the kind, and its outputs. */
    static constexpr int kModulatorType = 5;
    static constexpr int kNumOutputs = 1;
    /** The finite slopes lie within -kMaxFiniteSlope..kMaxFiniteSlope (hundredths). */
    static constexpr int kMaxFiniteSlope = 1200;

    /** Named "Key Track", sub-rate modulo 1, the seven parameters at their defaults. */
    KeyTrack();
    ~KeyTrack() override;

    /** "KeyTrack Slope", shared by the four slopes. */
    static const KeyTrackSlopeParameterDescriptor& GetSlopeParameterDescriptor();

    /** The curve's value at a key (MIDI note scale, fractions allowed). */
    float CalculateKeyTrackValue(float key) const;
    /** The same curve for four keys at once; each lane equals CalculateKeyTrackValue of its key. */
    FloatVectorBase CalculateKeyTrackValues(FloatVectorBase keys) const;

    // --- ModulatorBase -----------------------------------------------------------------------
    ModulatorBaseSubRateParams* CreateModulatorSubRateParams(void* memory) const override;
    std::string GetModulatorTypeName() const override { return "Key Track"; }
    ModulationSourceCategory GetModulationSourceCategory() const override
    {
        return ModulationSourceCategoryKeyTrack;
    }
    int GetSubRateCost() const override { return 1000; }
    /** The lane becomes active; its output 0 is the curve at its key, its step 0. */
    void DoStartProcessing(const ModulationSourceData* data, ModulatorBaseSubRateParams& params, int lane) override;
    /** Output 0: the curve at each lane's key in the lanes of activeLanes, 0 elsewhere; steps 0. */
    void ProcessSubRate(const ModulationSourceData* data, ModulatorBaseSubRateParams& params,
                        BoolVectorBase activeLanes) override;

    // --- stored form -------------------------------------------------------------------------
    void Store(VellProtocolMessage::KeyTrack& message) const override;
    /** Recalls the keys in an order that the key-order rule leaves the stored keys as they
        are, then the slopes. Absent fields recall their message type's default. */
    void Recall(const VellProtocolMessage::KeyTrack& message) override;

    IntParameter& GetLowSlope() { return mLowSlope; }
    IntParameter& GetLowKey() { return mLowKey; }
    IntParameter& GetLowMidSlope() { return mLowMidSlope; }
    IntParameter& GetMidKey() { return mMidKey; }
    IntParameter& GetMidHighSlope() { return mMidHighSlope; }
    IntParameter& GetHighKey() { return mHighKey; }
    IntParameter& GetHighSlope() { return mHighSlope; }

protected:
    /** Keeps Low Key <= Mid Key <= High Key: a proposed key beyond a neighbour becomes that
        neighbour. */
    void HandleChildValueAboutToChange(Object* child, ParameterValue& newValue) override;
    /** An infinite inner slope disables the outer key and slope of its side. */
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;

private:
    /** One reading of the seven parameters: keys as floats, slopes divided by 100. */
    struct Curve
    {
        float mLowKey, mMidKey, mHighKey;
        float mLowSlope, mLowMidSlope, mMidHighSlope, mHighSlope;
    };
    Curve ReadCurve() const;

    IntParameter mLowSlope;
    IntParameter mLowKey;
    IntParameter mLowMidSlope;
    IntParameter mMidKey;
    IntParameter mMidHighSlope;
    IntParameter mHighKey;
    IntParameter mHighSlope;
};
} // namespace Calliven
