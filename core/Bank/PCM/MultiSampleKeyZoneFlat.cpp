/*
 * Converts the stored floats of a key zone into the integers and level factors its users expect,
 * reading the bound table anew on each call, so InitializeBuffer must come first and the table
 * must stay alive.
 */
#include "Bank/PCM/MultiSampleKeyZoneFlat.h"

#include "Bank/PCM/FlatValueConversion.h"

namespace Calliven
{
namespace fb = VellFlatSampleBank;
using FlatValueConversion::RoundToInt32;

void MultiSampleKeyZoneFlat::InitializeBuffer(const fb::KeyZone* table, SampleBase* sample)
{
    mTable = table;
    mSample = sample;
}

int MultiSampleKeyZoneFlat::GetTuneTenthsOfCents() const
{
    // Widened to double before scaling, then rounded with ties to even: 0.25 cents is 2.5 tenths
    // and gives 2.
    return RoundToInt32(static_cast<double>(mTable->tune_cents()) * 10.0);
}

FloatVectorBase MultiSampleKeyZoneFlat::GetRelativeLevel() const
{
    // Missing entries stay 0, and entries past the second are ignored: a stored list of just 50
    // gives 0.5 and 0.
    float levels[2] = {0.0f, 0.0f};
    if (const auto* percent = mTable->relative_level_percent())
        for (flatbuffers::uoffset_t i = 0; i < 2 && i < percent->size(); ++i)
            levels[i] = percent->Get(i) / 100.0f;
    return FloatVectorBase(levels[0], levels[1], 0.0f, 0.0f);
}

int MultiSampleKeyZoneFlat::GetRelative(float (fb::RelativeParameters::*field)() const) const
{
    const auto* parameters = mTable->relative_parameters();
    // The whole table is optional and reads as 0 when absent; HasRelativeSettings tells that apart
    // from stored zeros.
    return parameters != nullptr ? RoundToInt32((parameters->*field)()) : 0;
}

int MultiSampleKeyZoneFlat::GetRelativePan() const
{
    return GetRelative(&fb::RelativeParameters::pan);
}
int MultiSampleKeyZoneFlat::GetRelativeFilterCutoff() const
{
    return GetRelative(&fb::RelativeParameters::filter_cutoff);
}
int MultiSampleKeyZoneFlat::GetRelativeResonance() const
{
    return GetRelative(&fb::RelativeParameters::resonance);
}
int MultiSampleKeyZoneFlat::GetRelativeAttack() const
{
    return GetRelative(&fb::RelativeParameters::attack);
}
int MultiSampleKeyZoneFlat::GetRelativeDecay() const
{
    return GetRelative(&fb::RelativeParameters::decay);
}
int MultiSampleKeyZoneFlat::GetRelativeDrive() const
{
    return GetRelative(&fb::RelativeParameters::drive);
}
int MultiSampleKeyZoneFlat::GetRelativeLowBoost() const
{
    return GetRelative(&fb::RelativeParameters::low_boost);
}

// The cast relies on the enumerators matching the stored numbers: 0 for the sample's channels, 1
// for left, 2 for right.
PcmOscChannelSelectType MultiSampleKeyZoneFlat::GetChannelSelect() const
{
    // Validation keeps channel_select to 0-2.
    return static_cast<PcmOscChannelSelectType>(mTable->sample()->channel_select());
}
} // namespace Calliven
