// Calliven::DebugSettings: the developer settings of the engine: keyboard type, voice start
// and key-contact tuning, the synthesis thread, the synthesis threshold and the CPU
// temperature steal settings. Stored as the DebugSettings message (inside the system
// preferences); only the keyboard type has a field there, and the message's other fields are
// kept as recalled and written back unchanged. Edit side.
#pragma once

#include "Engine/DebugSettings.pb.h"
#include "Object/ServerObject.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Storage/StorableServerObject.h"

namespace Calliven
{
/** "Default (note=key)", "BA/Mini 61", "LS/RC 61", "LS/RC 73/88"; the index is the stored
    KeyboardType value. */
class KeyboardTypeParameterDescriptor : public FixedStringListParameterDescriptor
{
public:
    KeyboardTypeParameterDescriptor();
    static KeyboardTypeParameterDescriptor Instance;
};

class DebugSettings : public StorableServerObject<VellProtocolMessage::DebugSettings, ServerObject>
{
public:
    explicit DebugSettings(const char* name = "Debug Settings");
    ~DebugSettings() override;

    void Store(VellProtocolMessage::DebugSettings& message) const override;
    void Recall(const VellProtocolMessage::DebugSettings& message) override;

    IntParameter& GetKeyboardTypeParameter() { return mKeyboardType; }
    IntParameter& GetMaxNumVoicesToStartParameter() { return mMaxNumVoicesToStart; }
    IntParameter& GetKeyContactIntervalBiasParameter() { return mKeyContactIntervalBias; }
    IntParameter& GetKeyContactIntervalOffsetParameter() { return mKeyContactIntervalOffset; }
    IntParameter& GetKeyContactIntervalParameter() { return mKeyContactInterval; }
    IntParameter& GetSynthesisThreadParameter() { return mSynthesisThread; }
    IntParameter& GetTotalSynthesisThresholdParameter() { return mTotalSynthesisThreshold; }
    IntParameter& GetCpuTemperatureStealThresholdParameter() { return mCpuTemperatureStealThreshold; }
    IntParameter& GetTemperatureSlopeFactorParameter() { return mTemperatureSlopeFactor; }

private:
    IntParameter mKeyboardType;
    IntParameter mMaxNumVoicesToStart;
    IntParameter mKeyContactIntervalBias;
    IntParameter mKeyContactIntervalOffset;
    IntParameter mKeyContactInterval;
    IntParameter mSynthesisThread;
    IntParameter mTotalSynthesisThreshold;
    IntParameter mCpuTemperatureStealThreshold;
    IntParameter mTemperatureSlopeFactor;
    /** The last recalled message: its fields without a parameter are written back. */
    VellProtocolMessage::DebugSettings mRetainedFields;
};
} // namespace Calliven
