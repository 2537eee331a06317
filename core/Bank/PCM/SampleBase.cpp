/*
 * Turns a pair of start indexes into frame offsets and passes them to the sample's data source,
 * which finds the start cache covering each one.
 */
#include "Bank/PCM/SampleBase.h"

#include "Bank/PCM/SampleDataSourceBase.h"

namespace Calliven
{
namespace
{
// Either the caller's flag or the sample's own setting is enough.
bool PlaysFromItsEnd(const SampleBase& sample, bool reverseOneShot)
{
    return reverseOneShot || sample.GetAlwaysReverse();
}
} // namespace

void SampleBase::SuggestPcmForStart(int startA, int startB, bool reverseOneShot)
{
    if (PlaysFromItsEnd(*this, reverseOneShot))
        return;
    SampleDataSourceBase* source = GetMutableSampleDataSource();
    source->SuggestPcmForStartOffset(GetStartOffsetSampleFrames(startA), false);
    if (startB != startA)
        source->SuggestPcmForStartOffset(GetStartOffsetSampleFrames(startB), false);
}

bool SampleBase::UsePcmForStart(Context* context, int startA, int startB, bool reverseOneShot,
                                PoolObject::LoadStatusListener* listener)
{
    if (PlaysFromItsEnd(*this, reverseOneShot))
        return false;
    SampleDataSourceBase* source = GetMutableSampleDataSource();
    bool used = source->UsePcmForStartOffset(context, GetStartOffsetSampleFrames(startA), false,
                                             BackgroundLoader::kUrgent, listener);
    // The second call stands left of && so that it runs even when the first start has no cache;
    // with used first, short-circuiting would skip that start's load.
    if (startB != startA)
        used = source->UsePcmForStartOffset(context, GetStartOffsetSampleFrames(startB), false,
                                            BackgroundLoader::kUrgent, listener) &&
               used;
    return used;
}

void SampleBase::ReleasePcmForStart(Context* context, int startA, int startB, bool reverseOneShot, bool force)
{
    if (PlaysFromItsEnd(*this, reverseOneShot))
        return;
    SampleDataSourceBase* source = GetMutableSampleDataSource();
    // Skips a repeated index just as UsePcmForStart does, so starts 0 and 0 are used once and
    // released once. Two different indexes count twice in both, even at the same frame.
    source->ReleasePcmForStartOffset(context, GetStartOffsetSampleFrames(startA), false, force);
    if (startB != startA)
        source->ReleasePcmForStartOffset(context, GetStartOffsetSampleFrames(startB), false, force);
}
} // namespace Calliven
