// A bank multisample, its zones, samples and data sources as the PCM oscillator reads them.
#include "Bank/PCM/MultiSamplePcmViews.h"

#include "Bank/PCM/MultiSampleBase.h"
#include "Bank/PCM/MultiSampleKeyZoneBase.h"
#include "Bank/PCM/SampleBankManager.h"
#include "Bank/PCM/SampleBase.h"
#include "Bank/PCM/SampleDataSourceBase.h"
#include "Bank/PCM/SampleStartCache.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace Calliven
{
namespace
{
/** A stored frame offset as an int; one beyond the int range lies beyond any data. */
int ToFrame(std::uint32_t offset)
{
    // A plain cast would turn 0x80000000 into a negative frame, which the views treat as invalid;
    // INT_MAX keeps it past the end instead.
    return offset > std::uint32_t(INT_MAX) ? INT_MAX : int(offset);
}
} // namespace

// --- data source -------------------------------------------------------------------------------

int SampleDataSourcePcmView::GetFileHandle() const
{
    return mSource.GetFileHandle();
}

int SampleDataSourcePcmView::GetSampleSizeBytes() const
{
    return mSource.GetSampleSizeBytes();
}

int SampleDataSourcePcmView::GetNumChannels() const
{
    return mSource.GetNumChannels();
}

int SampleDataSourcePcmView::GetCompressionType() const
{
    return mSource.GetCompressionType();
}

int SampleDataSourcePcmView::GetBasePitch() const
{
    return mSource.GetBasePitch();
}

int SampleDataSourcePcmView::GetNumSampleFrames() const
{
    return mSource.GetNumSampleFrames();
}

void SampleDataSourcePcmView::GetMuLawCoefficients(int channel, short* a, short* b) const
{
    mSource.GetMuLawCoefficients(channel, a, b);
}

float SampleDataSourcePcmView::GetNormalizationFactor(int channel) const
{
    return mSource.GetNormalizationFactor(channel);
}

bool SampleDataSourcePcmView::IsDataLoadedForStartOffset(int frame, bool reverse) const
{
    // The sign is tested before the cast, since -1 would become frame 4294967295. A negative frame
    // counts as not loaded.
    return frame >= 0 && mSource.IsDataLoadedForStartOffset(std::uint32_t(frame), reverse);
}

PcmStartCacheView* SampleDataSourcePcmView::GetStartCacheContainingStartOffsetSample(int frame,
                                                                                     bool reverse) const
{
    return frame >= 0 ? mSource.GetStartCacheContainingStartOffsetSampleFrames(std::uint32_t(frame), reverse)
                      : nullptr;
}

const char* SampleDataSourcePcmView::GetSampleDataForStartOffsetImpl(const PcmStartCacheView* cache,
                                                                     int frame, int* frames) const
{
    *frames = 0;
    // The count is already 0 here, so a refused frame gives null together with no frames.
    if (frame < 0)
        return nullptr;
    // The only caches this view hands out are the data source's own.
    return mSource.GetSampleDataForStartOffsetImpl(static_cast<const SampleStartCache*>(cache),
                                                   std::uint32_t(frame), frames);
}

void SampleDataSourcePcmView::ReleasePcmForStartOffset(Context* context, int frame, bool reverse, bool force)
{
    // A negative frame is ignored, matching the lookups above, which never hand out data for one.
    if (frame >= 0)
        mSource.ReleasePcmForStartOffset(context, std::uint32_t(frame), reverse, force);
}

void SampleDataSourcePcmView::TakeOwnerHold()
{
    // Holds are counted on the bank, not on this view, so each one taken must be given back
    // through one of the two methods below. A source without a bank takes none, and giving back is
    // then a no-op too.
    if (SampleBankBase* bank = mSource.GetBank())
        bank->TakeHold();
}

void SampleDataSourcePcmView::GiveBackOwnerHold()
{
    // GiveBackHold answers a manager when there may be banks to free. The freeing is passed to the
    // edit thread, so this variant suits callers on other threads. The bank is not used after the
    // manager call, as it may be gone.
    if (SampleBankBase* bank = mSource.GetBank())
        if (SampleBankManager* manager = bank->GiveBackHold())
            manager->FreeUnheldBanksOnEditThread();
}

void SampleDataSourcePcmView::GiveBackOwnerHoldInEditTask()
{
    // Frees directly instead of handing the work over, so it is for callers already running in an
    // edit task.
    if (SampleBankBase* bank = mSource.GetBank())
        if (SampleBankManager* manager = bank->GiveBackHold())
            manager->FreeUnheldBanks();
}

// --- sample ------------------------------------------------------------------------------------

int SamplePcmView::GetLoopTuneTenthsOfCents() const
{
    return mSample.GetLoopTuneTenthsOfCents();
}

bool SamplePcmView::GetOneShot() const
{
    return mSample.GetOneShot();
}

bool SamplePcmView::GetAlwaysReverse() const
{
    return mSample.GetAlwaysReverse();
}

bool SamplePcmView::GetBoost12dB() const
{
    return mSample.GetBoost12dB();
}

int SamplePcmView::GetStartOffsetSampleFrames(int index) const
{
    return ToFrame(mSample.GetStartOffsetSampleFrames(index));
}

int SamplePcmView::GetEndOffsetSampleFrames() const
{
    // A stored end of 0, or none, is the last frame all ones: -1, an end before every start.
    const std::uint32_t end = mSample.GetEndOffsetSampleFrames();
    // Tested before ToFrame, which would saturate this value to INT_MAX and place the end after
    // all data. A stored end of 0 gives 0 - 1 = 0xFFFFFFFF in 32 bits, hence -1 here.
    return end == 0xFFFFFFFFu ? -1 : ToFrame(end);
}

int SamplePcmView::GetLoopStartOffsetSampleFrames() const
{
    return ToFrame(mSample.GetLoopStartOffsetSampleFrames());
}

void SamplePcmView::GetStartOffsetMuLawDecompressorState(int index, int channel, short* a, short* b) const
{
    mSample.GetStartOffsetMuLawDecompressorState(index, channel, a, b);
}

// --- key zone ----------------------------------------------------------------------------------

int KeyZonePcmView::GetTuneTenthsOfCents() const
{
    return mZone.GetTuneTenthsOfCents();
}

int KeyZonePcmView::GetOriginalKey() const
{
    return mZone.GetOriginalKey();
}

bool KeyZonePcmView::GetFixedPitch() const
{
    return mZone.GetFixedPitch();
}

FloatVectorBase KeyZonePcmView::GetRelativeLevel() const
{
    const FloatVectorBase stored = mZone.GetRelativeLevel();
    float levels[2] = {};
    for (int i = 0; i < 2; ++i)
    {
        // Stored levels may be infinite or NaN. Finiteness is checked first because clamp passes
        // NaN through; a NaN level becomes 0, and a factor of 20000 is cut to 10000, which is a
        // stored 1000000 percent.
        const float level = stored.GetLane(i);
        levels[i] = std::isfinite(level) ? std::clamp(level, -1.0e4f, 1.0e4f) : 0.0f;
    }
    return FloatVectorBase(levels[0], levels[1], 0.0f, 0.0f);
}

int KeyZonePcmView::GetChannelSelect() const
{
    return static_cast<int>(mZone.GetChannelSelect());
}

// --- multisample -------------------------------------------------------------------------------

MultiSamplePcmViews::MultiSamplePcmViews(const MultiSampleBase& multiSample) : mMultiSample(multiSample)
{
    // samples[i] is the bank object behind mSamples[i], and sources[i] the one behind mSources[i];
    // each pair must grow together, since a position found in one indexes the other. The searches
    // are linear and run only while building.
    std::vector<const SampleBase*> samples;
    std::vector<const SampleDataSourceBase*> sources;
    const int numZones = multiSample.GetNumKeyZones();
    // The count is raised to at least 0 before the cast, as a negative one would ask for an
    // enormous reservation.
    mZones.reserve(static_cast<std::size_t>(std::max(numZones, 0)));
    for (int i = 0; i < numZones; ++i)
    {
        const MultiSampleKeyZoneBase* zone = multiSample.GetZone(i);
        if (zone == nullptr)
        {
            // The empty entry keeps view indexes equal to zone indexes, which GetZone relies on.
            mZones.push_back(nullptr);
            continue;
        }
        SamplePcmView* sampleView = nullptr;
        if (SampleBase* sample = zone->mSample)
        {
            // Zones that play the same sample share one view: if zones 0 and 3 name it, the second
            // finds the view made for the first.
            const auto known = std::find(samples.begin(), samples.end(), sample);
            if (known != samples.end())
                sampleView = mSamples[static_cast<std::size_t>(known - samples.begin())].get();
            else if (SampleDataSourceBase* source = sample->GetMutableSampleDataSource())
            {
                // Reached only for a new sample that has a data source. One without a source gets
                // no view, and its zone is treated like a zone with no sample.
                SampleDataSourcePcmView* sourceView = nullptr;
                const auto knownSource = std::find(sources.begin(), sources.end(), source);
                if (knownSource != sources.end())
                    sourceView = mSources[static_cast<std::size_t>(knownSource - sources.begin())].get();
                else
                {
                    // The views are allocated separately, so the raw pointers and references taken
                    // here survive the growth of the vectors.
                    mSources.push_back(std::make_unique<SampleDataSourcePcmView>(*source));
                    sources.push_back(source);
                    sourceView = mSources.back().get();
                }
                // The source view must exist by now, because the sample view is built on a
                // reference to it.
                mSamples.push_back(std::make_unique<SamplePcmView>(*sample, *sourceView));
                samples.push_back(sample);
                sampleView = mSamples.back().get();
            }
        }
        // Made even when sampleView is null, so users must check for a missing sample.
        mZones.push_back(std::make_unique<KeyZonePcmView>(*zone, sampleView));
    }
}

MultiSamplePcmViews::~MultiSamplePcmViews() = default;

const PcmKeyZoneView* MultiSamplePcmViews::GetZoneForNote(int note) const
{
    // The search runs on the multisample itself, so both give the same answer for a note. The
    // result is matched by address, which needs the multisample to keep its zone objects in place
    // while these views exist.
    const MultiSampleKeyZoneBase* zone = mMultiSample.GetZoneForNote(note);
    if (zone == nullptr)
        return nullptr;
    // The multisample's search answers one of its zones; its view sits at the same index.
    for (const auto& view : mZones)
        if (view != nullptr && &view->GetZone() == zone)
            return view.get();
    return nullptr;
}

const KeyZonePcmView* MultiSamplePcmViews::GetZone(int index) const
{
    // Null has two meanings: an index outside the list, or a zone that was null when the views
    // were built.
    return index >= 0 && index < GetNumZones() ? mZones[static_cast<std::size_t>(index)].get() : nullptr;
}
} // namespace Calliven
