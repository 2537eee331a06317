/*
 * Answers playback questions about a sample from its flatbuffer table: start, end and reverse
 * positions, loop tuning and the mu-law decoder state at each start. InitializeBuffer binds the
 * table and settles which data source serves the sample; it must run before the getters that read
 * the table, as they do not test it for null. The offset and decoder state getters map start
 * indices 0 to 8 the same way, so the two mappings must change together.
 */
#include "Bank/PCM/SampleFlat.h"

#include "Bank/PCM/FlatValueConversion.h"

namespace Calliven
{
namespace fb = VellFlatSampleBank;

void SampleFlat::InitializeBuffer(const fb::Sample* table, SampleBase* referencedSample, SampleBankBase* bank)
{
    mTable = table;
    mReferencedSample = referencedSample;
    // Null when the table's data is of another type; the own data source is then not bound here.
    if (const auto* source = table->data_as_SampleDataSource())
        mDataSource.InitializeBuffer(source, bank);
    // Resolved once: a referenced sample is earlier and already bound, so long chains of
    // references cost neither time nor stack when the data source is asked for.
    mEffectiveDataSource =
        referencedSample != nullptr ? referencedSample->GetMutableSampleDataSource() : &mDataSource;
}

bool SampleFlat::ReferencesOtherSampleData() const
{
    // Goes by the stored type, not by mReferencedSample, so it is also true when the named sample
    // does not exist.
    return mTable->data_type() != fb::SampleData_SampleDataSource;
}

SampleDataSourceBase* SampleFlat::GetMutableSampleDataSource()
{
    return mEffectiveDataSource;
}

int SampleFlat::GetLoopTuneTenthsOfCents() const
{
    // 12.34 cents become 123 tenths.
    return FlatValueConversion::TruncateToInt32(static_cast<double>(mTable->loop_tune_cents()) * 10.0);
}

std::uint32_t SampleFlat::GetStartOffsetSampleFrames(int startIndex) const
{
    if (startIndex == 0)
        return mTable->start_offset();
    // Indices 1 to 6 are list entries 0 to 5; a missing list or entry reads as frame 0.
    if (startIndex >= 1 && startIndex <= 6)
    {
        const auto* additional = mTable->additional_start_offsets();
        const auto entry = static_cast<flatbuffers::uoffset_t>(startIndex - 1);
        return additional != nullptr && entry < additional->size() ? additional->Get(entry) : 0;
    }
    if (startIndex == 7)
        return mTable->start_offset_7();
    if (startIndex == 8)
        return mTable->start_offset_8();
    return 0;
}

std::uint32_t SampleFlat::GetReverseOneShotStartOffsetSampleFrames() const
{
    // Stored one higher than the frame, with 0 for unset: 1000 gives frame 999, 0 gives the
    // sample's last frame.
    const std::uint32_t stored = mTable->reverse_one_shot_start_offset();
    return stored != 0 ? stored - 1 : GetEndOffsetSampleFrames();
}

std::uint32_t SampleFlat::GetReverseOneShotEndOffsetSampleFrames() const
{
    // Here nothing is subtracted; 0 falls back to the normal start.
    const std::uint32_t stored = mTable->reverse_one_shot_end_offset();
    return stored != 0 ? stored : mTable->start_offset();
}

void SampleFlat::GetStartOffsetMuLawDecompressorState(int startIndex, int channel, short* a, short* b) const
{
    *a = 0;
    *b = 0;
    const auto* states = mTable->mu_law_states();
    if (states == nullptr || channel < 0)
        return;
    // Stays null for an unknown index or a missing state, which leaves both outputs 0.
    const fb::StereoFilterState* stereo = nullptr;
    if (startIndex == 0)
        stereo = states->start_offset_state();
    else if (startIndex == 8)
        stereo = states->start_offset_8_state();
    else if (startIndex == 7)
        stereo = states->start_offset_7_state();
    else if (startIndex >= 1 && startIndex <= 6)
    {
        const auto* additional = states->additional_start_offset_states();
        const auto entry = static_cast<flatbuffers::uoffset_t>(startIndex - 1);
        if (additional != nullptr && entry < additional->size())
            stereo = additional->Get(entry);
    }
    if (stereo == nullptr || stereo->channels() == nullptr ||
        static_cast<flatbuffers::uoffset_t>(channel) >= stereo->channels()->size())
        return;
    const auto* state = stereo->channels()->Get(static_cast<flatbuffers::uoffset_t>(channel));
    // The upper halves of the stored values, as signed 16-bit values.
    *a = static_cast<short>(static_cast<std::uint32_t>(state->value_0()) >> 16);
    *b = static_cast<short>(static_cast<std::uint32_t>(state->value_1()) >> 16);
}
} // namespace Calliven
