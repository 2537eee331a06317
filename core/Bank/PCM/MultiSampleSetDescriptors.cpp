// Velocity-zone descriptors, start offsets with their ordinal texts and stored form, and the
// stereo channel choice.
#include "Bank/PCM/MultiSampleSetDescriptors.h"

#include "Bank/PCM/MultiSampleBase.h"
#include "Bank/PCM/MultiSampleSet.pb.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"

#include <algorithm>

namespace Calliven
{
namespace
{
// Both storage conversions and the offset below derive from this enum number, so the numbered
// starts keep one contiguous stored block: value 1 maps to the first number, value 6 to the fifth
// after it.
constexpr int kFirstAdditionalStored = VellProtocolMessage::MultiSampleSet::VelocityZone::START_OFFSET_FIRST_ADDITIONAL;
// Value v of 1..6 is stored as v + kAdditionalStoredOffset (10..15).
constexpr int kAdditionalStoredOffset = kFirstAdditionalStored - 1;

bool IsInt(const ParameterValue& value)
{
    return value.GetType() == ParameterValue::Int32Type;
}
} // namespace

// --- velocity zones ------------------------------------------------------------------------

namespace
{
const char* const kVelocityZoneTypeNames[2] = {"Multisample Velocity Zone", "Wave Sequence"};
}

// The entries stand in the order of VelocityZoneType and of the names above: position 0 the
// multisample, position 1 the wave sequence. Reordering one list alone would make a stored zone
// read back as the other type.
const ParameterDescriptorVelocityZoneType::StorageConverter ParameterDescriptorVelocityZoneType::sStorageConverter{
    VellProtocolMessage::MultiSampleSet::VelocityZone::kMultisampleReference,
    VellProtocolMessage::MultiSampleSet::VelocityZone::kWaveSequencer};

ParameterDescriptorVelocityZoneType::ParameterDescriptorVelocityZoneType()
    : FixedStringListParameterDescriptor("Velocity Zone Types", kVelocityZoneTypeNames, 2, &sStorageConverter, false,
                                         0)
{
}

// Defined after the converter whose address its constructor passes on: objects of one source file
// are initialized in the order of their definitions.
const ParameterDescriptorVelocityZoneType sParameterDescriptorVelocityZoneType;

const CentsParameterDescriptorTemplate<1> ParamDescZoneDetune("Velocity Zone Detune", -100.0f, 100.0f, true, false,
                                                              true);

const IntegerParameterDescriptor ParamDescVelocityFadeRange("MS Velocity Fade Range", 0, 126,
                                                            &IntegerNumberParameterTextConverter<false>::Instance);

const IntegerParameterDescriptor ParamDescVelocityFadeStartRange("MS Velocity Fade State Range", 0, 254,
                                                                 &IntegerNumberParameterTextConverter<false>::Instance);

// --- start offsets --------------------------------------------------------------------------

std::string MakeOrdinalNumberString(int n)
{
    // The start offset texts below ask for 8 at most (six numbered offsets and the last two), so
    // only 1 to 3 need an ending of their own.
    switch (n)
    {
    case 1:
        return "1st";
    case 2:
        return "2nd";
    case 3:
        return "3rd";
    default:
        return std::to_string(n) + "th";
    }
}

// --- StartOffsetParameterDescriptor -------------------------------------------------------

StartOffsetParameterDescriptor::StartOffsetParameterDescriptor(const char* name)
    : IntParameterDescriptor(name, nullptr, nullptr)
{
}

bool StartOffsetParameterDescriptor::IsValidValue(const ParameterValue& value) const
{
    if (!IsInt(value))
        return true;
    const int v = value.GetInt();
    // One load serves every test below, so an UpdateMultiSample on another thread cannot mix the
    // old bits with the new count.
    const uint32_t state = mState.load();
    if (v == 0)
        return true;
    if (v == kLegatoValue)
        return (state & kLegatoBit) != 0;
    if (v == kLoopOnlyValue)
        return (state & kLoopOnlyBit) != 0;
    // The count is at most 6, so this also refuses negative values and those above 8. With a count
    // of 2, values 1 and 2 pass and 3 to 6 fail.
    return v >= 1 && v <= static_cast<int>(state & kCountMask);
}

std::string StartOffsetParameterDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    if (!IsInt(value))
        return "Off";
    const int v = std::clamp(value.GetInt(), 0, kMaxValue);
    const uint32_t state = mState.load();
    const int numbered = static_cast<int>(state & kCountMask);
    const bool legato = (state & kLegatoBit) != 0;
    const bool loopOnly = (state & kLoopOnlyBit) != 0;
    // Values 7 and 8 keep their numbers whatever the multisample holds, so their ordinals are
    // worked out from what comes before them. A count above 0 implies that both bits are set. With
    // five offsets the count is 3: values 1 to 3 read "1st" to "3rd", 7 reads "4th" and 8 reads
    // "5th". With two offsets 7 is "1st" and 8 is "2nd"; with one, 8 is "1st".
    if (v == kLoopOnlyValue)
    {
        if (numbered > 0)
            return MakeOrdinalNumberString(numbered + 2);
        if (legato)
            return "2nd";
        return loopOnly ? "1st" : "Off";
    }
    if (v == kLegatoValue)
    {
        if (numbered > 0)
            return MakeOrdinalNumberString(numbered + 1);
        return legato ? "1st" : "Off";
    }
    // Not checked against the count: value 5 reads "5th" even while IsValidValue refuses it.
    if (v >= 1)
        return MakeOrdinalNumberString(v);
    return "Off";
}

// Leaves mState out of it, so a value the current multisample lacks is still stored as it is and
// comes back unchanged. Value 3 is stored as 12.
ParameterValue StartOffsetParameterDescriptor::ConvertValueToStorage(const ParameterValue& value) const
{
    if (!IsInt(value))
        return ParameterValue(0);
    const int v = value.GetInt();
    if (v == kLegatoValue)
        return ParameterValue(static_cast<int>(VellProtocolMessage::MultiSampleSet::VelocityZone::START_OFFSET_LEGATO));
    if (v == kLoopOnlyValue)
        return ParameterValue(
            static_cast<int>(VellProtocolMessage::MultiSampleSet::VelocityZone::START_OFFSET_LOOP_ONLY));
    if (v >= 1 && v <= kMaxNumberedOffsets)
        return ParameterValue(v + kAdditionalStoredOffset);
    return ParameterValue(static_cast<int>(VellProtocolMessage::MultiSampleSet::VelocityZone::START_OFFSET_NORMAL));
}

ParameterValue StartOffsetParameterDescriptor::ConvertValueFromStorage(const ParameterValue& stored) const
{
    if (!IsInt(stored))
        return ParameterValue(0);
    const int s = stored.GetInt();
    if (s == VellProtocolMessage::MultiSampleSet::VelocityZone::START_OFFSET_LEGATO)
        return ParameterValue(kLegatoValue);
    if (s == VellProtocolMessage::MultiSampleSet::VelocityZone::START_OFFSET_LOOP_ONLY)
        return ParameterValue(kLoopOnlyValue);
    // The inverse of the numbered branch above: 12 gives 3. Numbers on either side of the block,
    // such as 9 or 16, fall through to the normal start.
    if (s >= kFirstAdditionalStored && s < kFirstAdditionalStored + kMaxNumberedOffsets)
        return ParameterValue(s - kAdditionalStoredOffset);
    return ParameterValue(0);
}

void StartOffsetParameterDescriptor::UpdateMultiSample(MultiSampleBase* multisample)
{
    // Builds the whole word locally before publishing it, so readers never meet a half-filled
    // state. One offset gives 0x200, two give 0x300, five give 0x303.
    uint32_t state = 0;
    if (multisample != nullptr)
    {
        const int n = multisample->GetValidStartOffsets();
        if (n >= 1)
            state |= kLoopOnlyBit;
        if (n >= 2)
            state |= kLegatoBit;
        // The cap keeps numbered values from running into 7 and 8: ten offsets give a count of 6,
        // not 8.
        if (n >= 3)
            state |= static_cast<uint32_t>(std::min(n - 2, kMaxNumberedOffsets));
    }
    // The new word is in place before the listeners hear of it, so one that asks again at once
    // gets the new answers. An unchanged word notifies nobody.
    if (mState.exchange(state) != state)
        Notify(&Listener::ParameterDescriptorChanged);
}

// --- StereoChannelSelectParameterDescriptor ---------------------------------------------------

namespace
{
const char* const kStereoChannelSelectNames[3] = {"Stereo", "Left", "Right"};
}

// Same order as the names above, since the position in the table is the parameter's value: 0
// stereo, 1 left, 2 right.
const StereoChannelSelectParameterDescriptor::StorageConverter StereoChannelSelectParameterDescriptor::sStorageConverter{
    VellProtocolMessage::SampleReference::CHANNEL_SELECT_ORIGINAL, VellProtocolMessage::SampleReference::CHANNEL_SELECT_LEFT,
    VellProtocolMessage::SampleReference::CHANNEL_SELECT_RIGHT};

StereoChannelSelectParameterDescriptor::StereoChannelSelectParameterDescriptor()
    : FixedStringListParameterDescriptor("StereoChannelSelectParameterDescriptor", kStereoChannelSelectNames, 3,
                                         &sStorageConverter, false, 0)
{
}

const StereoChannelSelectParameterDescriptor StereoChannelSelectParameterDescriptor::Instance;
} // namespace Calliven
