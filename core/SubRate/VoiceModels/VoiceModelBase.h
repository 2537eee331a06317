// Calliven::VoiceModelBase: a synthesis engine that program patches are bound to.
//
// A voice model knows the sizes of its per-voice and per-patch objects, creates the program
// patch of a program layer and constructs its processing objects in memory the engine
// reserves, and is named by a UUID. One instance per model lives in VoiceModelManager, which
// gives it its index. Models are immutable after registration: any thread may read them.
// The non-virtual voice entry points forward to the voice's program patch.
#pragma once

#include "Util/VellUuid.h"

#include <Poco/UUID.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VellProtocolMessage
{
class MultiSampleSet;
}

namespace Calliven
{
class Context;
class PatchProgram;
class PatchVoice;
class ProgramPatchBase;
class SoundingVoiceVector;

/** The model's per-patch audio-rate parameters, constructed in a patch slot's memory. */
class PatchAudioRateParamsBase
{
public:
    virtual ~PatchAudioRateParamsBase() = default;
};

/** The model's per-patch DSP object, constructed in a patch slot's memory. */
class PatchDspBase
{
public:
    virtual ~PatchDspBase() = default;
};

struct VoiceObjectSizes
{
    std::uint64_t mSizes[3] = {0, 0, 0};
};

struct PatchObjectSizes
{
    std::uint64_t mSizes[2] = {0, 0};
};

class VoiceModelBase
{
public:
    VoiceModelBase(int constructorValue, const VellUuid& uuid) : mUuid(uuid), mConstructorValue(constructorValue) {}
    virtual ~VoiceModelBase() = default;

    VoiceModelBase(const VoiceModelBase&) = delete;
    VoiceModelBase& operator=(const VoiceModelBase&) = delete;

    virtual int GetVoiceModelType() const = 0;
    virtual const char* GetVoiceModelName() const = 0;
    virtual const char* GetVoiceModelTag() const = 0;
    /** Whether an active patch needs a patch slot's audio-rate parameters and a patch DSP. */
    virtual bool HasPatchAudioRateProcess() const { return false; }
    virtual int GetNumMidiChannels() const { return 1; }
    virtual VoiceObjectSizes GetVoiceObjectSizes() const = 0;
    virtual PatchObjectSizes GetPatchObjectSizes() const { return {}; }
    virtual void InitializeDataForContext(Context*) {}
    /** A new patch of the model for the program; the caller owns it. Edit thread. */
    virtual ProgramPatchBase* CreateProgramPatch(PatchProgram* program) const = 0;
    virtual void* CreateVoiceSubRateParams(void* memory) const = 0;
    virtual void* CreateVoiceAudioRateParams(void* memory) const = 0;
    /** Constructs the parameters in memory of at least GetPatchObjectSizes()[0] bytes; null
        when the model has none. */
    virtual PatchAudioRateParamsBase* CreatePatchAudioRateParams(void*) const { return nullptr; }
    virtual void* CreateVoiceDsp(SoundingVoiceVector* vector, void* memory) const = 0;
    /** Constructs the DSP object in memory of at least GetPatchObjectSizes()[1] bytes; null
        when the model has none. */
    virtual PatchDspBase* CreatePatchDsp(void*) const { return nullptr; }
    virtual int GetVoiceVectorCost() const = 0;
    virtual int GetPatchCost() const = 0;
    /** Replaces multisample references in the model's own patch data; the number changed. */
    virtual int RemapMultiSampleReferences(std::string* /*patchData*/,
                                           const std::map<Poco::UUID, Poco::UUID>& /*remap*/,
                                           std::string* /*log*/) const
    {
        return 0;
    }
    /** Appends to sets the multisample sets the model's own patch data holds; adds nothing
        by default. Any thread (reads only its arguments). */
    virtual void GetMultiSampleSetsInPatchStorage(const std::string& /*patchData*/,
                                                  std::vector<VellProtocolMessage::MultiSampleSet>& /*sets*/) const
    {
    }

    // --- a voice's way into its patch (sub-rate thread) -----------------------------------------
    /** The voice's patch's RetriggerVoice(voice, flag). */
    void RetriggerVoice(PatchVoice* voice, bool flag) const;
    /** The voice's patch's DoQuickReleaseVoice. */
    void QuickReleaseVoice(PatchVoice* voice) const;
    /** The voice's patch's DoStealVoice. */
    void StealVoice(PatchVoice* voice) const;
    /** The voice's patch's DoFreeVoice, then its FreePatchVoiceNumber, then the voice's lane
        state word is cleared (PatchVoice::ClearAudioRateLaneState). */
    void FreeVoice(PatchVoice* voice) const;

    const VellUuid& GetVoiceModelUuid() const { return mUuid; }
    int GetConstructorValue() const { return mConstructorValue; }
    /** The place in VoiceModelManager's registration order. */
    int GetVoiceModelIndex() const { return mIndex; }

private:
    friend class VoiceModelManager;

    VellUuid mUuid;
    int mConstructorValue;
    int mIndex = 0;
};
} // namespace Calliven
