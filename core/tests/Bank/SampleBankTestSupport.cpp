/*
 * Turns bank bytes into a loaded bank and then exercises its accessors. MakeBuffer copies the
 * bytes to the C heap, and BuildBank passes that buffer to SampleBankFlat::Create, which either
 * yields a bank or fills in an error text. ReadEveryView walks the multisamples with their zones,
 * then the samples with their data sources, stepping one position past both ends of each index
 * range. What it reads goes into one running sum, so the reads have a visible result. The sum has
 * no expected value of its own.
 */
#include "SampleBankTestSupport.h"

#include "Bank/PCM/MultiSampleKeyZoneBase.h"
#include "Bank/PCM/SampleDataSourceBase.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace BankTestSupport
{
using namespace Calliven;

namespace
{
/** Adds every value in 64 bits (the values themselves may be near the 32-bit limits). */
template <typename... Values> void Add(long long& sum, Values... values)
{
    ((sum += static_cast<long long>(values)), ...);
}
} // namespace

SampleBankFileBuffer MakeBuffer(const std::string& bytes)
{
    SampleBankFileBuffer buffer;
    // malloc(0) may return null, so empty input still gets one byte of storage. The size stored
    // below stays 0, so the extra byte never counts as bank data.
    buffer.data.reset(std::malloc(bytes.size() > 0 ? bytes.size() : 1));
    if (!bytes.empty())
        std::memcpy(buffer.data.get(), bytes.data(), bytes.size());
    buffer.size = bytes.size();
    return buffer;
}

std::unique_ptr<SampleBankFlat> BuildBank(const std::string& bytes, std::string* error,
                                          const std::string& folder)
{
    std::string ignored;
    // Create gets a string to write to even when the caller passes no error pointer. The local
    // string then takes the message and is dropped on return.
    return SampleBankFlat::Create(nullptr, MakeBuffer(bytes), folder, false,
                                  error != nullptr ? error : &ignored);
}

long long ReadEveryView(SampleBankFlat& bank)
{
    long long sum = 0;
    Add(sum, bank.GetBankName().size(), bank.GetAuthor().size(), bank.UsesVellUuidsForMultiSamples(),
        bank.GetSingleFileBankPcmOffsetBytes(0));
    // With two multisamples this visits -1, 0, 1 and 2. The outer two have no multisample behind
    // them, and the null check skips them.
    for (int m = -1; m <= bank.GetNumMultiSamples(); ++m)
    {
        MultiSampleBase* multiSample = bank.GetMultiSample(m);
        if (multiSample == nullptr)
            continue;
        Add(sum, multiSample->GetMultiSampleName().size() + multiSample->GetMultiSampleAuthor().size(),
            multiSample->GetUuid().toString().size(), multiSample->GetValidStartOffsets(),
            multiSample->mCategories.size());
        // Notes run from 0 to 127, so -1 and 128 probe just outside both ends.
        for (int note = -1; note <= 128; ++note)
            Add(sum, multiSample->GetZoneForNote(note) != nullptr);
        for (int z = -1; z <= multiSample->GetNumKeyZones(); ++z)
        {
            MultiSampleKeyZoneBase* zone = multiSample->GetZone(z);
            if (zone == nullptr)
                continue;
            // Level sums go in as isfinite, giving 0 or 1, because converting a NaN or an infinity
            // to long long is undefined behaviour.
            Add(sum, zone->GetTuneTenthsOfCents(), zone->GetOriginalKey(), zone->GetBottomKey(),
                zone->GetTopKey(), zone->GetFixedPitch(), std::isfinite(zone->GetRelativeLevel().GetSum()),
                zone->GetRelativePan(), zone->GetRelativeFilterCutoff(), zone->GetRelativeResonance(),
                zone->GetRelativeAttack(), zone->GetRelativeDecay(), zone->GetRelativeDrive(),
                zone->GetRelativeLowBoost(), static_cast<int>(zone->GetChannelSelect()),
                zone->HasRelativeSettings(), zone->mSample != nullptr);
        }
    }
    for (int s = -1; s <= bank.GetNumSamples(); ++s)
    {
        SampleBase* sample = bank.GetSample(s);
        if (sample == nullptr)
            continue;
        Add(sum, sample->ReferencesOtherSampleData(), sample->GetLoopTuneTenthsOfCents(),
            sample->GetOneShot(), sample->GetAlwaysReverse(), sample->GetBoost12dB(),
            sample->GetPlayFromRAM(), sample->GetEndOffsetSampleFrames(),
            sample->GetLoopStartOffsetSampleFrames(), sample->GetReverseOneShotStartOffsetSampleFrames(),
            sample->GetReverseOneShotEndOffsetSampleFrames());
        for (int start = -1; start <= SampleBase::kNumStartOffsets; ++start)
        {
            Add(sum, sample->GetStartOffsetSampleFrames(start));
            for (int channel = -1; channel <= 2; ++channel)
            {
                // Zeroed first, so that the sum stays defined if a call for an out-of-range start
                // or channel leaves the outputs alone.
                short a = 0, b = 0;
                sample->GetStartOffsetMuLawDecompressorState(start, channel, &a, &b);
                Add(sum, a, b);
            }
        }
        // Used without a null check, so a sample must supply a data source even when it is a
        // reference that leads nowhere.
        SampleDataSourceBase* source = sample->GetMutableSampleDataSource();
        Add(sum, source->GetPcmFileIndex(), source->GetFileOffsetBytes(), source->GetNumSampleFrames(),
            source->GetNumChannels(), source->GetSampleSizeBytes(), source->GetBasePitch(),
            source->GetSampleRateHz(), source->GetCompressionType(), source->GetFileHeaderSizeBytes(),
            source->GetAdditionalPcmFileStartOffset(0));
        for (int channel = -1; channel <= 2; ++channel)
        {
            short a = 0, b = 0;
            source->GetMuLawCoefficients(channel, &a, &b);
            Add(sum, a, b, std::isfinite(source->GetNormalizationFactor(channel)));
        }
    }
    return sum;
}
} // namespace BankTestSupport
