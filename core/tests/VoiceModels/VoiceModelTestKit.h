// Voice models, a program and voices for the voice model tests.
//
// TestModel is a voice model whose patch (TestPatch) runs ConstructorCommon and counts the
// voice hooks; with a patch audio-rate process it constructs counting parameter and DSP
// objects in the slot's memory. The two test models are registered once per process, before
// any Context of the tests is built, so that patch slots reserve memory for them.
// FakeProgram, FakeTrack, FakePerformance, FakeSoundingTrackData and FakeVoice implement
// the patch's views of the engine.
#pragma once

#include "Engine/Context.h"
#include "SubRate/VoiceModels/ProgramPatchBase.h"
#include "SubRate/VoiceModels/VoiceModelManager.h"
#include "SubRate/VoiceModels/VoiceModelOff.h"

#include <atomic>
#include <memory>
#include <new>
#include <vector>

namespace Calliven::Testing
{
// Raised by the constructors and lowered by the destructors of both CountingPatchParams and
// CountingPatchDsp, so a test reads the live objects of the two kinds as one number. It returns to
// 0 only when the destructor of each object built in slot memory has run, and an object left alive
// shifts the count for later tests in the same process.
inline std::atomic<int> gLiveTestPatchObjects{0};

// Built by placement new in memory that the caller provides, so its whole size must stay within
// the first patch size of "Test Audio", 64 bytes. The static_assert in RegisterTestModels stops
// the build if mBytes grows past that.
struct CountingPatchParams : PatchAudioRateParamsBase
{
    CountingPatchParams() { gLiveTestPatchObjects.fetch_add(1); }
    ~CountingPatchParams() override { gLiveTestPatchObjects.fetch_sub(1); }
    unsigned char mBytes[48] = {};
};

// Bound in the same way by the second patch size of "Test Audio", 128 bytes.
struct CountingPatchDsp : PatchDspBase
{
    CountingPatchDsp() { gLiveTestPatchObjects.fetch_add(1); }
    ~CountingPatchDsp() override { gLiveTestPatchObjects.fetch_sub(1); }
    unsigned char mBytes[96] = {};
};

class TestPatch : public ProgramPatchBase
{
public:
    TestPatch(const VoiceModelBase* model, PatchProgram* program, bool voiceVariation = false)
        : ProgramPatchBase(model, program, false), mVoiceVariation(voiceVariation)
    {
        // Runs in the constructor body, when the base and mVoiceVariation are already set, so the
        // overrides of this class answer correctly if they are asked during the call.
        ConstructorCommon();
    }

    float GetCurrentTotalPatchLevel(const PatchVoice*) const override { return 1.0f; }
    // False for every voice and intent, so a release never reports its end here; the tests end a
    // voice by calling the hooks themselves.
    bool IsVoiceReleaseComplete(const PatchVoice*, ReleaseCompletionIntent) const override { return false; }
    void DoQuickReleaseVoice(PatchVoice*) override { ++mQuickReleases; }
    void DoStealVoice(PatchVoice*) override { ++mSteals; }
    void DoFreeVoice(PatchVoice*) override { ++mFrees; }
    bool HasVoiceVariation() const override { return mVoiceVariation; }
    void DoProcessVoiceListSubRate(PatchVoicePoolData::VectorList&) override {}
    // Asks for one voice whatever the message is. The result of Append is dropped, so a full list
    // leaves the request out without notice.
    void DoAppendRequiredVoiceInfo(const MidiMessage&, PatchVoiceRequirements& requirements) override
    {
        requirements.Append(this, 1);
    }

    // Plain ints without synchronisation: read them on the thread that runs the hooks, or after
    // that thread has finished.
    int mTriggers = 0;
    int mReleases = 0;
    int mQuickReleases = 0;
    int mSteals = 0;
    int mFrees = 0;

protected:
    void DoTriggerVoice(PatchVoice*) override { ++mTriggers; }
    void DoReleaseVoice(PatchVoice*) override { ++mReleases; }

private:
    bool mVoiceVariation;
};

class TestModel : public VoiceModelBase
{
public:
    // The number also yields the UUID, which is how VellUuid::VoiceModel(40) finds "Test Audio" in
    // the registry. The name is kept as a pointer and not copied, so it must outlive the model;
    // string literals do.
    TestModel(int number, const char* name, VoiceObjectSizes voiceSizes, PatchObjectSizes patchSizes, bool audioRate)
        : VoiceModelBase(number, VellUuid::VoiceModel(number)), mName(name), mVoiceSizes(voiceSizes),
          mPatchSizes(patchSizes), mAudioRate(audioRate)
    {
    }

    int GetVoiceModelType() const override { return 100; }
    const char* GetVoiceModelName() const override { return mName; }
    const char* GetVoiceModelTag() const override { return mName; }
    bool HasPatchAudioRateProcess() const override { return mAudioRate; }
    VoiceObjectSizes GetVoiceObjectSizes() const override { return mVoiceSizes; }
    PatchObjectSizes GetPatchObjectSizes() const override { return mPatchSizes; }
    // The caller receives a bare owning pointer; the tests put it in a unique_ptr at once.
    ProgramPatchBase* CreateProgramPatch(PatchProgram* program) const override { return new TestPatch(this, program); }
    void* CreateVoiceSubRateParams(void*) const override { return nullptr; }
    void* CreateVoiceAudioRateParams(void*) const override { return nullptr; }
    // The object lives in memory it does not own, so it must be ended by a destructor call and not
    // by delete. Without an audio-rate process the memory is left untouched and the answer is
    // null.
    PatchAudioRateParamsBase* CreatePatchAudioRateParams(void* memory) const override
    {
        return mAudioRate ? new (memory) CountingPatchParams() : nullptr;
    }
    void* CreateVoiceDsp(SoundingVoiceVector*, void*) const override { return nullptr; }
    PatchDspBase* CreatePatchDsp(void* memory) const override
    {
        return mAudioRate ? new (memory) CountingPatchDsp() : nullptr;
    }
    int GetVoiceVectorCost() const override { return 7; }
    int GetPatchCost() const override { return 3; }

private:
    const char* mName;
    VoiceObjectSizes mVoiceSizes;
    PatchObjectSizes mPatchSizes;
    bool mAudioRate;
};

/** The test models' indexes. Registers them on the first call. */
struct TestModels
{
    int mWithAudioRate;    ///< "Test Audio", model number 40, sizes {100, 10, 50} / {64, 128}
    int mWithoutAudioRate; ///< "Test Plain", model number 41, sizes {50, 20, 40} / {16, 32}
};

// The function-local static runs the registration once, even when several threads or test files
// call this, and later calls only return the stored indexes.
inline const TestModels& RegisterTestModels()
{
    static const TestModels models = [] {
        VoiceModelManager* manager = VoiceModelManager::GetInstance();
        // The literals 64 and 128 repeat the patch sizes passed for "Test Audio" just below;
        // change them together.
        static_assert(sizeof(CountingPatchParams) <= 64 && sizeof(CountingPatchDsp) <= 128, "fits the sizes");
        manager->RegisterNewVoiceModel(
            std::make_unique<TestModel>(40, "Test Audio", VoiceObjectSizes{{100, 10, 50}}, PatchObjectSizes{{64, 128}}, true));
        manager->RegisterNewVoiceModel(
            std::make_unique<TestModel>(41, "Test Plain", VoiceObjectSizes{{50, 20, 40}}, PatchObjectSizes{{16, 32}}, false));
        // Both models were appended last, so they hold the last two indexes. With only Off
        // registered before, the count is now 3 and the indexes are 1 and 2.
        return TestModels{manager->GetNumVoiceModels() - 2, manager->GetNumVoiceModels() - 1};
    }();
    return models;
}

inline const VoiceModelBase* ModelAt(int index)
{
    return VoiceModelManager::GetInstance()->GetVoiceModelAt(index);
}

class FakePerformance;

class FakeTrack : public PatchTrack
{
public:
    const PatchPerformance* GetPerformance() const override;
    const FakePerformance* mPerformance = nullptr;
};

class FakePerformance : public PatchPerformance
{
public:
    // Compares addresses, not contents. A track listed twice gives its first position, and a track
    // that is not listed gives -1.
    int GetTrackIndex(const PatchTrack* track) const override
    {
        for (std::size_t i = 0; i < mTracks.size(); ++i)
            if (mTracks[i] == track)
                return static_cast<int>(i);
        return -1;
    }
    std::vector<const PatchTrack*> mTracks;
};

// Defined only here because converting FakePerformance to its base PatchPerformance needs the
// complete class, which FakeTrack precedes.
inline const PatchPerformance* FakeTrack::GetPerformance() const
{
    return mPerformance;
}

// Both zone getters dereference their pointer unchecked, so set mKeyZone and mVelocityZone before
// anything asks for them. The ranges stay owned by the test.
class FakeInstrumentTrack : public PatchInstrumentTrack
{
public:
    const SlopedDiscreteRange& GetKeyZone() const override { return *mKeyZone; }
    const SlopedDiscreteRange& GetVelocityZone() const override { return *mVelocityZone; }
    int GetOctave() const override { return mOctave; }

    const SlopedDiscreteRange* mKeyZone = nullptr;
    const SlopedDiscreteRange* mVelocityZone = nullptr;
    int mOctave = 0;
};

class FakeSoundingTrackData : public PatchSoundingTrackData
{
public:
    int GetVdqPerformanceIndex() const override { return mVdqPerformanceIndex; }
    std::int32_t GetSlotRecordByte() const override { return mSlotRecordByte; }
    const PatchInstrumentTrack* GetInstrumentTrack() const override { return mInstrumentTrack; }
    // Releases nothing and only records the call. The counter is raised last, so a thread that
    // sees the new count also sees the patch and the thread flag stored before it.
    void QuickReleaseAllVoicesForPatch(ProgramPatchBase* patch) override
    {
        mQuickReleasedPatch.store(patch);
        // Asks about the calling thread, so it has to be evaluated here and not later by the test.
        // Without a context the flag is false.
        mQuickReleaseOnSubrateThread.store(mContext != nullptr && mContext->IsSubrateThread());
        mQuickReleases.fetch_add(1);
    }

    int mVdqPerformanceIndex = 3;
    std::int32_t mSlotRecordByte = 0x1234;
    const PatchInstrumentTrack* mInstrumentTrack = nullptr;
    Context* mContext = nullptr;
    std::atomic<ProgramPatchBase*> mQuickReleasedPatch{nullptr};
    std::atomic<bool> mQuickReleaseOnSubrateThread{false};
    std::atomic<int> mQuickReleases{0};
};

class FakeProgram : public PatchProgram
{
public:
    // The context is kept by pointer in the program and in its sounding data, so it must outlive
    // both; the tests declare it first.
    explicit FakeProgram(Context& context) : mContext(&context) { mSounding.mContext = &context; }

    Context* GetContext() const override { return mContext; }
    ModulationContext* GetModulationContext() const override { return nullptr; }
    const PatchPerformance* GetPerformance() const override { return &mPerformance; }
    // mTrack exists in every case; mHasTrack only decides whether the patch gets to see it. The
    // default is a program without a track.
    const PatchTrack* GetTrack() const override { return mHasTrack ? &mTrack : nullptr; }
    PatchSoundingTrackData* GetSoundingTrackData() const override
    {
        // The getter is const but must hand out a mutable object. The cast is valid as long as the
        // FakeProgram itself was not declared const.
        return const_cast<FakeSoundingTrackData*>(&mSounding);
    }
    int GetOctave() const override { return mOctave; }
    int GetTransposeSemitones() const override { return mTransposeSemitones; }

    Context* mContext;
    FakePerformance mPerformance;
    FakeTrack mTrack;
    bool mHasTrack = false;
    FakeSoundingTrackData mSounding;
    int mOctave = 0;
    int mTransposeSemitones = 0;
};

class FakeVoice : public PatchVoice
{
public:
    ProgramPatchBase* GetProgramPatch() const override { return mPatch; }
    int GetNoteNumber() const override { return mNote; }
    int GetPatchVoiceNumber() const override { return mNumber; }
    // Number and hash change as a pair, to the given number and 0x5A here and to -1 and 0 in
    // ResetPatchVoiceNumber, so a test can tell that the reset really ran.
    void SetPatchVoiceNumber(int number) override
    {
        mNumber = number;
        mHashByte = 0x5A; // stands for the voice's own hash of the number
    }
    void ResetPatchVoiceNumber() override
    {
        mNumber = -1;
        mHashByte = 0;
    }
    void ClearAudioRateLaneState() override { mLaneState = 0; }

    ProgramPatchBase* mPatch = nullptr;
    int mNote = 60;
    int mNumber = -1;
    int mHashByte = 0;
    // Starts as a non-zero value so that the 0 written by ClearAudioRateLaneState is visible.
    std::uint32_t mLaneState = 0xDEADBEEF;
};
} // namespace Calliven::Testing
