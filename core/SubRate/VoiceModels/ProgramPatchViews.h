// What a program patch reads of the objects around it: its program, the program's track and
// performance, the sounding track data with its instrument track and timbre voice allocator,
// and the voices it plays. The program, performance, track, sounding track data and voice
// classes implement these views; the patch knows nothing else of them.
//
// Threads: the program, track and performance views are read on the edit thread; the
// sounding track data and the voices on the sub-rate thread (GetVdqPerformanceIndex and
// GetSlotRecordByte also during activation).
#pragma once

#include "Bank/Loading/PoolObject.h"

#include <cstdint>

namespace Calliven
{
class ChannelValues;
class Context;
class ModulationContext;
class PerformanceModulationData;
class ProgramPatchBase;
class SlopedDiscreteRange;
class VoiceAssignmentSettings;
struct VoiceModifiers;

class PatchPerformance;

class PatchTrack
{
public:
    /** The performance whose track list holds the track; null when none. */
    virtual const PatchPerformance* GetPerformance() const = 0;

protected:
    ~PatchTrack() = default;
};

class PatchPerformance
{
public:
    /** The position of the track in the performance's track list, or -1. */
    virtual int GetTrackIndex(const PatchTrack* track) const = 0;

protected:
    ~PatchPerformance() = default;
};

/** The instrument track a sounding track plays: its zones and octave. */
class PatchInstrumentTrack
{
public:
    virtual const SlopedDiscreteRange& GetKeyZone() const = 0;
    virtual const SlopedDiscreteRange& GetVelocityZone() const = 0;
    virtual int GetOctave() const = 0;
    /** Told how loads of the sample data the track's patches take go; null: nobody. */
    virtual PoolObject::LoadStatusListener* GetLoadStatusListener() const { return nullptr; }

protected:
    ~PatchInstrumentTrack() = default;
};

class ModulationSourceData;

class PatchSoundingTrackData
{
public:
    /** The index of the performance that owns the sounding track. */
    virtual int GetVdqPerformanceIndex() const = 0;
    /** The further value whose low byte a patch slot record carries. */
    virtual std::int32_t GetSlotRecordByte() const = 0;
    /** Null when the sounding track plays no instrument track. */
    virtual const PatchInstrumentTrack* GetInstrumentTrack() const = 0;
    /** The modulation source data the program's parameters are evaluated against; null
        when the voice side has handed none over. */
    virtual const ModulationSourceData* GetModulationSourceData() const { return nullptr; }
    /** The timbre voice allocator's quick release of every voice of the patch. Sub-rate
        thread. */
    virtual void QuickReleaseAllVoicesForPatch(ProgramPatchBase* patch) = 0;

    // What the voice vectors of the track read (sub-rate thread); a track data without them
    // answers nothing.
    /** The channel values the track's voices play on, or null. */
    virtual const ChannelValues* GetChannelValues() const { return nullptr; }
    /** The track's voice modifiers, or null. */
    virtual const VoiceModifiers* GetVoiceModifiers() const { return nullptr; }
    /** The track's tune in semitones. */
    virtual float GetTune() const { return 0.0f; }
    /** The current poly aftertouch of a note 0..127 (0..127). */
    virtual int GetPolyAftertouch(int /*note*/) const { return 0; }
    /** The voices sounding for the track's program. */
    virtual std::int32_t GetNumSoundingVoices() const { return 0; }
    /** The performance the track plays in, or null. */
    virtual const PerformanceModulationData* GetPerformanceModulationData() const { return nullptr; }

protected:
    ~PatchSoundingTrackData() = default;
};

class PatchProgram
{
public:
    virtual Context* GetContext() const = 0;
    /** The program's modulation context, parent of its patches' contexts; may be null. */
    virtual ModulationContext* GetModulationContext() const = 0;
    virtual const PatchPerformance* GetPerformance() const = 0;
    /** Null when the program has no track. */
    virtual const PatchTrack* GetTrack() const = 0;
    /** Null while the program does not sound. */
    virtual PatchSoundingTrackData* GetSoundingTrackData() const = 0;
    virtual int GetOctave() const = 0;
    virtual int GetTransposeSemitones() const = 0;
    /** The program's voice assignment settings, which hold its chord and note hold; null
        (no chord, no hold) when it has none. The voices read them on the sub-rate thread. */
    virtual const VoiceAssignmentSettings* GetVoiceAssignmentSettings() const { return nullptr; }

protected:
    ~PatchProgram() = default;
};

/** A voice as its patch sees it. */
class PatchVoice
{
public:
    /** How a voice's key was released: the voice models give the values their meaning. */
    enum KeyReleaseMode : int
    {
    };

    virtual ProgramPatchBase* GetProgramPatch() const = 0;
    /** 0..127. */
    virtual int GetNoteNumber() const = 0;
    virtual int GetPatchVoiceNumber() const = 0;
    /** Stores the number and derives the voice's hash byte from it. */
    virtual void SetPatchVoiceNumber(int number) = 0;
    /** Number -1 and hash byte 0: the voice holds no number. */
    virtual void ResetPatchVoiceNumber() = 0;
    /** Sets the 32-bit state word of the voice's lane in its audio-rate parameters to 0 and
        marks the block changed. */
    virtual void ClearAudioRateLaneState() = 0;

protected:
    ~PatchVoice() = default;
};
} // namespace Calliven
