// What the PCM oscillator's voice set-up reads of the sample-bank model: a multisample's key
// zone for a note, the zone's sample, the sample's data source and start caches, and the
// velocity zone of the multisample set. The sample-bank classes implement these views.
// Everything is read on the sub-rate thread; only the start cache's UsePcm and the data
// source's ReleasePcmForStartOffset change the model, and the oscillator posts those to the
// edit thread. A lane holds what owns the data (a bank) from its set-up until it is freed, and
// each task it posts holds it until the task has run, so the owner outlives them.
#pragma once

#include "SubRate/Streaming/StreamingBuffer.h"
#include "Util/FloatVectorBase.h"

namespace Calliven
{
class Context;

class PcmStartCacheView
{
public:
    /** Registers a use of the cached start data (priority 3: immediate). Edit thread. */
    virtual void UsePcm(Context* context, int priority) = 0;

protected:
    ~PcmStartCacheView() = default;
};

class PcmSampleDataSourceView : public StreamingDataSource
{
public:
    /** Semitones in 16.16 fixed point. */
    virtual int GetBasePitch() const = 0;
    /** The frames the data holds; every offset of a sample lies below it. */
    virtual int GetNumSampleFrames() const = 0;
    virtual void GetMuLawCoefficients(int channel, short* a, short* b) const = 0;
    virtual float GetNormalizationFactor(int channel) const = 0;
    virtual bool IsDataLoadedForStartOffset(int frame, bool reverse) const = 0;
    virtual PcmStartCacheView* GetStartCacheContainingStartOffsetSample(int frame, bool reverse) const = 0;
    /** The in-memory frames from the start and their count (null and 0 when none). */
    virtual const char* GetSampleDataForStartOffsetImpl(const PcmStartCacheView* cache, int frame,
                                                        int* frames) const = 0;
    /** Edit thread. */
    virtual void ReleasePcmForStartOffset(Context* context, int frame, bool reverse, bool force) = 0;
    /** Takes a hold on what owns the data (a bank), which keeps it alive: for a lane set up
        from the data source, and for each task the lane queues with pointers into it. Any
        thread; no lock, no allocation. */
    virtual void TakeOwnerHold() {}
    /** Gives back a hold on the lane's own thread: never frees there (an owner taken away
        whose last hold this was is freed on the edit thread). No lock, no allocation. */
    virtual void GiveBackOwnerHold() {}
    /** Gives back the hold of the edit task that calls it, as its last step: an owner taken
        away whose last hold this was is freed here. Edit thread. */
    virtual void GiveBackOwnerHoldInEditTask() {}

protected:
    ~PcmSampleDataSourceView() = default;
};

class PcmSampleView
{
public:
    virtual PcmSampleDataSourceView* GetMutableSampleDataSource() const = 0;
    virtual int GetLoopTuneTenthsOfCents() const = 0;
    virtual bool GetOneShot() const = 0;
    virtual bool GetAlwaysReverse() const = 0;
    virtual bool GetBoost12dB() const = 0;
    virtual int GetStartOffsetSampleFrames(int index) const = 0;
    virtual int GetEndOffsetSampleFrames() const = 0;
    virtual int GetLoopStartOffsetSampleFrames() const = 0;
    virtual void GetStartOffsetMuLawDecompressorState(int index, int channel, short* a, short* b) const = 0;

protected:
    ~PcmSampleView() = default;
};

class PcmKeyZoneView
{
public:
    virtual int GetTuneTenthsOfCents() const = 0;
    virtual int GetOriginalKey() const = 0;
    virtual bool GetFixedPitch() const = 0;
    /** The zone's relative levels as factors (-0.2 for -20 %): lane 0 the left channel's,
        lane 1 the right's, lanes 2 and 3 0. Finite. */
    virtual FloatVectorBase GetRelativeLevel() const = 0;
    /** 0 stereo, 1 left, 2 right. */
    virtual int GetChannelSelect() const = 0;
    /** Null when the zone has no sample. */
    virtual const PcmSampleView* GetSample() const = 0;

protected:
    ~PcmKeyZoneView() = default;
};

class PcmMultiSampleView
{
public:
    /** Null when no zone holds the note. */
    virtual const PcmKeyZoneView* GetZoneForNote(int note) const = 0;

protected:
    ~PcmMultiSampleView() = default;
};

class PcmVelocityZoneView
{
public:
    virtual int GetTuneCents() const = 0;
    /** The level factors of a velocity (0..127) for a key zone's relative levels: lane i is
        m x (1 + relativeLevels[i]), m being the zone's level at that velocity. */
    virtual FloatVectorBase CalcLevelCoeff(int velocity, FloatVectorBase relativeLevels) const = 0;
    virtual bool RefusesToStart() const = 0;
    /** The start offset index of a start-offset parameter value. */
    virtual int MapStartOffset(int parameterValue) const = 0;
    /** 0 both channels, 1 left, 2 right: the choice for a stereo zone that leaves it open. */
    virtual int GetStereoChoice() const = 0;
    /** Whether a lane must hold a use of the start cache's PCM. */
    virtual bool MustUsePcm() const = 0;

protected:
    ~PcmVelocityZoneView() = default;
};
} // namespace Calliven
