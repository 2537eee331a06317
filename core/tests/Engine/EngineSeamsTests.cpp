// The built parts on one running engine: a sample bank written with the bank writer and
// registered with the context's sample bank manager, a performance whose instrument track plays
// a program with one patch holding an ADSR, an LFO and a step sequencer, and voices taken from
// the context's voice pool through the allocation path's entry points. On the sub-rate thread
// each voice's lane starts the bank's zone for its note at the note's velocity and the patch's
// modulators, every tick runs the modulators over the real voice vectors, and half the notes go
// off midway through the track's voice allocator. The test compares the modulators' outputs per
// voice with the trace of their stored messages, the lanes' levels with values worked out by
// hand, checks what the real voices hand the modulators (key release, voice variation), what
// the performance's voice-count source reads as voices start, go off and are freed (the count
// comes from the track's voice allocator, never written by the test; the expected values are
// the count scaling's numbers), that freeing the voices gives every figure back (pool, costs,
// buffers, patch voice numbers, step-order rows), and that 10^4 ticks take no lock and
// allocate nothing on the sub-rate thread. A lane on that thread that lets go of a deleted
// bank last does so without lock or allocation, and the edit thread frees the bank.
#include "../Modulator/ModulatorTrace.h"
#include "../Support/EngineThreadsForEdits.h"
#include "../Support/WaitUntil.h"
#include "SampleBankManagerKit.h"
#include "SubrateThreadCounting.h"
#include "VoiceModelTestKit.h"

#include "Bank/PCM/MultiSamplePcmViews.h"
#include "Bank/PCM/MultiSampleSetVelocityZoneBase.h"
#include "Bank/Performance.h"
#include "Bank/SoundingTrackData.h"
#include "Bank/Track.h"
#include "Engine/DelayedActivationBase.h"
#include "SubRate/Components/Modulator/EG/EGBase.h"
#include "SubRate/Components/Modulator/LFO/LFO.h"
#include "SubRate/Components/Modulator/StepSequencer/StepSequencer.h"
#include "SubRate/Components/PcmOsc/PcmOsc.h"
#include "SubRate/Components/RhythmicStepGenerator/StepSeqLane.h"
#include "SubRate/Modulation/GlobalModulationSources.h"
#include "SubRate/Streaming/StreamingManager.h"
#include "Util/PearsonHashGenerator.h"
#include "Voice/VoicePool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace SampleBankManagerKit
{
namespace
{
using namespace Calliven::Testing;

/** A test model whose patches carry voice-variation settings. */
class VariedModel : public TestModel
{
  public:
    static constexpr int kNumber = 48;
    VariedModel()
        : TestModel(kNumber, "Test Varied", VoiceObjectSizes{{50, 20, 40}}, PatchObjectSizes{{16, 32}}, false)
    {
    }
    ProgramPatchBase* CreateProgramPatch(PatchProgram* program) const override
    {
        return new TestPatch(this, program, true);
    }
};

void RegisterVariedModel()
{
    static const bool registered = []
    {
        RegisterTestModels();
        VoiceModelManager::GetInstance()->RegisterNewVoiceModel(std::make_unique<VariedModel>());
        return true;
    }();
    (void)registered;
}

/** A pool voice as the trace's voice variation sees it once the voice is gone: its index and
    hash byte. */
class HashedVoice : public ModulatorVoice, public LfoVoice
{
  public:
    HashedVoice(int index, std::uint8_t hash, const ModulationSourceData* data)
        : mIndex(index), mHash(hash), mData(data)
    {
    }
    int GetVoiceIndex() const override { return mIndex; }
    const ModulationSourceData* GetSoundingVoiceVectorData() const override { return mData; }
    bool IsVoiceReleaseComplete() const override { return true; }
    int GetSeedLink() const override { return 0; }
    std::uint8_t GetVoiceHash() const override { return mHash; }
    const std::uint8_t* GetHashTable() const override { return PearsonHashGenerator::DefaultTable.data(); }

  private:
    int mIndex;
    std::uint8_t mHash;
    const ModulationSourceData* mData;
};

/** The figures of the pool, the cost budget, the streaming buffers, the patch's voice numbers
    and the step-order rows that voices change. */
struct EngineFigures
{
    int mVoiceCost = 0;
    int mVectorsInUse = 0;
    int mVoicesInUse = 0;
    int mClustersInUse = 0;
    int mFreeRecords = 0;
    int mBuffersInUse = 0;
    int mPendingVoices = 0;
    int mEquivalentVoices = 0;
    int mVoicesBeingStolen = 0;
    int mClustersBeingStolen = 0;
    int mVectorsBeingFreed = 0;
    int mVoiceCostPending = 0;
    int mVoiceCostBeingStolen = 0;
    int mFixedCostAllocated = 0;
    int mFixedCostReserved = 0;
    int mFixedCostBeingStolen = 0;
    int mOtherCostBeingStolen = 0;
    int mFreePatchVoiceNumbers = 0;
    int mFreeStepOrderRows = 0;

    auto Tie() const
    {
        return std::make_tuple(mVoiceCost, mVectorsInUse, mVoicesInUse, mClustersInUse, mFreeRecords, mBuffersInUse,
                               mPendingVoices, mEquivalentVoices, mVoicesBeingStolen, mClustersBeingStolen,
                               mVectorsBeingFreed, mVoiceCostPending, mVoiceCostBeingStolen, mFixedCostAllocated,
                               mFixedCostReserved, mFixedCostBeingStolen, mOtherCostBeingStolen,
                               mFreePatchVoiceNumbers, mFreeStepOrderRows);
    }
    bool operator==(const EngineFigures& o) const { return Tie() == o.Tie(); }
};

std::ostream& operator<<(std::ostream& out, const EngineFigures& f)
{
    return out << "voice cost " << f.mVoiceCost << ", vectors " << f.mVectorsInUse << ", voices "
               << f.mVoicesInUse << ", clusters " << f.mClustersInUse << ", free records " << f.mFreeRecords
               << ", buffers " << f.mBuffersInUse << ", pending " << f.mPendingVoices << ", equivalent "
               << f.mEquivalentVoices << ", being stolen: voices " << f.mVoicesBeingStolen << ", clusters "
               << f.mClustersBeingStolen << ", vectors freed " << f.mVectorsBeingFreed << "; voice cost pending "
               << f.mVoiceCostPending << ", being stolen " << f.mVoiceCostBeingStolen << "; fixed cost "
               << f.mFixedCostAllocated << ", reserved " << f.mFixedCostReserved << ", being stolen "
               << f.mFixedCostBeingStolen << ", other cost being stolen " << f.mOtherCostBeingStolen
               << "; free patch voice numbers " << f.mFreePatchVoiceNumbers << ", free step-order rows "
               << f.mFreeStepOrderRows;
}

class EngineSeamsTest : public BankWorld
{
  protected:
    static constexpr int kTicksPerSecond = 20000;
    static constexpr int kNotes = 8;
    static constexpr int kMaxVectors = 4;
    static constexpr int kModulators = 3; // list positions: ADSR, LFO, step sequencer
    static constexpr int kAdsr = 0;
    static constexpr int kLfo = 1;
    static constexpr int kStepSequencer = 2;
    static constexpr int kTicks = 10000;
    static constexpr int kRecordedTicks = 400;
    static constexpr int kNoteOffTick = 150;
    static constexpr int kReleasedNotes = 4; // the first four notes go off at kNoteOffTick
    /** The notes' velocities: inside the velocity zone's range, in its fades and beyond it. */
    static constexpr int kVelocities[kNotes] = {64, 100, 40, 42, 39, 127, 99, 70};
    static constexpr int kChannel = 1;

    struct alignas(16) BlockStorage
    {
        unsigned char mBytes[kModulatorStateStorageSize];
    };

    void SetUp() override
    {
        RegisterVariedModel();
        BankWorld::SetUp();
        // A context whose sub-rate thread ticks fast, so that 10^4 ticks take half a second.
        mContext.reset();
        mContext = std::make_unique<Context>(kPatientSubrateTimeoutMilliseconds, kTicksPerSecond);
        ASSERT_TRUE(mContext->GetDynamicHeap().CreatePool(kHeapBytes));
        mContext->GetBackgroundLoader().Start();
    }

    void TearDown() override
    {
        StopThreadsForEdits(*mContext);
        mContext->SetSubrateTickHandler(nullptr);
        mViews.reset();
        if (mTrack != nullptr)
            mTrack->SetSoundingTrackData(nullptr);
        mTrackData.reset();
        mPerformance.reset();
        BankWorld::TearDown();
    }

    static void Set(Object& parameter, int value)
    {
        parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
    }
    /** The sequence walks all count steps and loops over them endlessly. */
    static void Walk(SequenceControl& control, int count)
    {
        Set(control.GetEndStep(), count - 1);
        Set(control.GetStartStep(), 0);
        Set(control.GetLoopEndStep(), count - 1);
        Set(control.GetLoopStartStep(), 0);
        Set(control.GetLoopRepeatCount(), SequenceControl::kEndlessLoopCount);
    }

    Context& Engine() { return *mContext; }
    VoicePool& Pool() { return mContext->GetVoicePool(); }

    EngineFigures Figures()
    {
        EngineFigures f;
        f.mVoiceCost = Engine().GetSystemCost().GetVoiceCostAllocated();
        f.mVectorsInUse = Pool().GetNumVectorsInUse();
        f.mVoicesInUse = Pool().GetVoices(VoicePool::kInUse).GetCount();
        f.mClustersInUse = Pool().GetClusters(VoicePool::kInUse).GetCount();
        f.mFreeRecords = Engine().GetVoiceInitialStatePool().GetNumFreeRecords();
        f.mBuffersInUse = Engine().GetStreamingManager().GetNumBuffersInUse();
        f.mPendingVoices = Pool().GetNumPendingVoices();
        f.mEquivalentVoices = Pool().GetNumEquivalentVoices();
        f.mVoicesBeingStolen = Pool().GetVoices(VoicePool::kBeingStolen).GetCount();
        f.mClustersBeingStolen = Pool().GetClusters(VoicePool::kBeingStolen).GetCount();
        f.mVectorsBeingFreed = Pool().GetNumVectorsBeingFreed();
        const SystemCost& cost = Engine().GetSystemCost();
        f.mVoiceCostPending = cost.GetVoiceCostPending();
        f.mVoiceCostBeingStolen = cost.GetVoiceCostBeingStolen();
        f.mFixedCostAllocated = cost.GetFixedCostAllocated();
        f.mFixedCostReserved = cost.GetFixedCostReserved();
        f.mFixedCostBeingStolen = cost.GetFixedCostBeingStolen();
        f.mOtherCostBeingStolen = cost.GetOtherCostBeingStolen();
        f.mFreePatchVoiceNumbers = FreePatchVoiceNumbers();
        f.mFreeStepOrderRows = Engine().GetStepListMapPool().GetNumFreeRows();
        return f;
    }

    /** The patch voice numbers the patch can still hand out, counted by taking them for the
        pool's free voices (as many as the pool has) and giving them back. Sub-rate side only
        while no tick runs. */
    int FreePatchVoiceNumbers()
    {
        if (mPatch == nullptr)
            return -1;
        std::vector<Voice*> taken;
        for (const auto* link = Pool().GetVoices(VoicePool::kFree).GetHead(); link != nullptr; link = link->GetNext())
        {
            Voice* probe = link->GetObject();
            mPatch->AllocatePatchVoiceNumber(probe);
            if (probe->GetPatchVoiceNumber() < 0)
                break;
            taken.push_back(probe);
        }
        for (Voice* probe : taken)
            mPatch->FreePatchVoiceNumber(probe);
        return static_cast<int>(taken.size());
    }

    /** The bank: one stereo sample of 700 frames with a start cache over its first 100 frames,
        looped from frame 200, on one zone over every key with relative levels -20 % (left) and
        +10 % (right). Registered with the manager; the views of its multisample are built. The
        velocity zone the voices play it through: level 50 % over velocities 40..100, fading
        in over 40..42 and out over 99..100. */
    void BuildBank()
    {
        SampleRecipe sample = StereoSample({{0, 1000, 1000 + 4 * 100 - 1}});
        sample.loopStartOffset = 200;
        sample.endOffset = 700;
        BankRecipe recipe = OneSampleBank({sample});
        recipe.multiSamples[0].zones[0].relativeLevelPercent = {-20.0f, 10.0f};
        auto bank = OpenBank(WriteBank("bank", recipe));
        ASSERT_NE(bank, nullptr);
        const Poco::UUID uuid = bank->GetMultiSample(0)->GetUuid();
        // The start the voices play is in memory before they start (what a sounding patch's
        // use of its multisample's start caches brings about).
        SampleDataSourceBase* source = bank->GetSample(0)->GetMutableSampleDataSource();
        SampleStartCache* cache = source->GetStartCacheContainingStartOffsetSampleFrames(0, false);
        ASSERT_NE(cache, nullptr);
        Engine().GetBackgroundLoader().AddLoadRequest(cache, BackgroundLoader::kImmediate);
        ASSERT_TRUE(source->IsDataLoadedForStartOffset(0, false));
        Engine().GetSampleBankManager().AddBank(SampleBankManager::GetBankKey(VellUuid(uuid)),
                                                std::move(bank));
        const MultiSampleBase* multiSample = Engine().GetSampleBankManager().GetMultiSample(uuid);
        ASSERT_NE(multiSample, nullptr);
        mViews = std::make_unique<MultiSamplePcmViews>(*multiSample);
        Set(mVelocityZone.mLevel, 50);
        Set(mVelocityZone.mVelocityRange.mMin, 40);
        Set(mVelocityZone.mVelocityRange.mMax, 100);
        Set(mVelocityZone.mVelocityRange.mMinSlope, 3);
        Set(mVelocityZone.mVelocityRange.mMaxSlope, 2);
    }

    /** The performance, its instrument track and the program with one patch whose modulator
        list holds an ADSR, an LFO and a step sequencer; the track sounds. */
    void BuildProgram()
    {
        mPerformance = std::make_unique<Performance>("Performance", mContext.get());
        mPerformance->mTracks.SetNumChildObjects(1);
        mPerformance->GetTrackHolder(0)->GetTypeParameter().SetValue(
            ParameterValue(int(TrackType::Instrument)), Object::InternalImmediate);
        mTrack = static_cast<InstrumentTrack*>(mPerformance->GetTrackHolder(0)->GetObject());
        VellProtocolMessage::Program program;
        mTrack->mProgram.Store(program);
        const VellUuid model = VellUuid::VoiceModel(VariedModel::kNumber);
        program.add_patch()->set_type_uuid(std::string(model.GetBytes().begin(), model.GetBytes().end()));
        mTrack->mProgram.Recall(program);
        mPatch = mTrack->mProgram.GetPatch(0);
        ASSERT_NE(mPatch, nullptr);
        ASSERT_NE(mPatch->GetVoiceVariationSettings(), nullptr);

        CommonModulatorList& list = mPatch->GetModulatorList();
        ASSERT_EQ(list.CreateChildObjectsAt(0, kModulators, Object::InternalImmediate), kModulators);
        const int types[kModulators] = {CommonModulatorTypeADSR, CommonModulatorTypeLFO,
                                        CommonModulatorTypeStepSequencer};
        for (int m = 0; m < kModulators; ++m)
        {
            DynamicModulator* slot = list.GetModulator(m);
            slot->GetTypeParameter().SetValue(ParameterValue(types[m]), Object::InternalImmediate);
            mModulators[m] = slot->GetModulator();
        }
        auto* lfo = dynamic_cast<LFO*>(mModulators[kLfo]);
        ASSERT_NE(lfo, nullptr);
        EXPECT_EQ(lfo->GetModulatorListPosition(), kLfo);
        // A rate at which 10^4 ticks run through several cycles.
        Set(lfo->GetFrequency(), lfo->GetFrequency().GetParameterDescriptor()->GetMaxValue());
        // The sequencer steps every 40 ticks through the values 0, 25, 50 and 75 %.
        auto* sequencer = dynamic_cast<StepSequencer*>(mModulators[kStepSequencer]);
        ASSERT_NE(sequencer, nullptr);
        TimingLane& timing = sequencer->GetTimingLane();
        Set(timing.GetMode(), TimingStepLane::ModeTime);
        Set(timing.GetXFadeType(), TimingStepLane::CrossfadeOff);
        timing.GetStepList().SetNumChildObjects(4);
        for (int i = 0; i < 4; ++i)
            Set(timing.GetStepList().GetStep(i)->GetDurationTime(), 40);
        Walk(timing.GetSequenceControl(), 4);
        auto* values = dynamic_cast<StepSeqLane*>(sequencer->FindLane(LaneTypeStepSequencer));
        ASSERT_NE(values, nullptr);
        values->GetStepList().SetNumChildObjects(4);
        Walk(values->GetSequenceControl(), 4);
        for (int i = 0; i < 4; ++i)
            Set(values->GetStepList().GetStep(i)->GetStepValue(), 25 * i);
        for (int m = 0; m < kModulators; ++m)
            static_cast<DynamicCommonModulator*>(list.GetModulator(m))->Store(mStored[m]);

        mTrackData = std::make_unique<SoundingInstrumentTrackData>(mContext.get(), *mTrack);
        mTrack->SetSoundingTrackData(mTrackData.get());
    }

    /** The vector's index among those in use, taking it (and building its blocks) when new. */
    int VectorIndex(SoundingVoiceVector* vector)
    {
        for (int v = 0; v < mNumVectors; ++v)
            if (mVectors[v] == vector)
                return v;
        const int v = mNumVectors++;
        mVectors[v] = vector;
        for (int m : {kAdsr, kLfo})
        {
            mBlocks[v][m] = mModulators[m]->CreateModulatorSubRateParams(mStorage[v][m].mBytes);
            vector->SetModulatorBlock(m, mBlocks[v][m]);
        }
        return v;
    }

    /** The state block note n's modulator m runs in: the vector's for the envelope and the
        LFO (four lanes, one per voice), the voice's own for the step sequencer, whose block
        holds one voice's sequence. */
    ModulatorBaseSubRateParams& BlockOf(int n, int m)
    {
        if (m == kStepSequencer)
            return *mSequencerBlocks[n];
        return *mBlocks[VectorIndex(mVoices[n]->GetVector())][m];
    }

    /** The allocation path for each note (sub-rate thread): a cluster and a voice from the
        pool, the first trigger, the patch's voice number, the bank zone on the voice's PCM
        lane and every modulator started on its lane. */
    void StartNotes()
    {
        std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
        for (int n = 0; n < kNotes; ++n)
        {
            const MidiMessage noteOn(MidiMessage::NoteOn, kChannel, 60 + n, kVelocities[n]);
            VoiceCluster* cluster = Pool().AllocateCluster(&mTrackData->GetVoiceAllocator(), noteOn);
            VoiceInitialState* record = Engine().GetVoiceInitialStatePool().Take();
            if (cluster == nullptr || record == nullptr)
                return;
            record->mNoteOn = noteOn;
            record->mSecondNoteOn = noteOn;
            Voice* voice = Pool().AllocateVoice(cluster, mPatch, record);
            if (voice == nullptr)
                return;
            voice->Retrigger(noteOn, noteOn, ProgramUnisonAndChordInfo(), false, false);
            mPatch->AllocatePatchVoiceNumber(voice);
            Pool().NotifyVoiceStarted(voice);
            mTrackData->GetVoiceAllocator().AddCluster(cluster, TimbreVoiceAllocator::kHolding0);
            mVoices[n] = voice;

            const int v = VectorIndex(voice->GetVector());
            const int lane = voice->GetLane();
            mSequencerBlocks[n] =
                mModulators[kStepSequencer]->CreateModulatorSubRateParams(mSequencerStorage[n].mBytes);
            for (int m = 0; m < kModulators; ++m)
            {
                mModulators[m]->InitializeVoiceVariation(*voice, BlockOf(n, m), 0);
                mModulators[m]->DoStartProcessing(voice->GetVector(), BlockOf(n, m), lane);
            }
            // The lane plays at the velocity the voice wrote for its note.
            const float velocity = float(voice->GetSubRateParams()->mVelocities[lane]);
            mPcmStarted[n] =
                mOsc.InitializeCommon({mContext.get(), lane, 60 + n}, mPcmSub[v], mPcmAudio[v], float(60 + n),
                                      velocity, mViews.get(), &mVelocityZone, mLevels, nullptr);
            mPcmSource[n] = mPcmSub[v].mDataSource[lane];
            mPcmLevels[n][0] = mPcmAudio[v].mLeftLevel[lane];
            mPcmLevels[n][1] = mPcmAudio[v].mRightLevel[lane];
            ++mNumStarted;
        }
    }

    /** The note-off of note n (sub-rate thread): the track's voice allocator releases the key
        of the voices it filed on that channel's note, then every modulator of the voice hears
        the note-off. */
    void ReleaseNote(int n)
    {
        const MidiMessage noteOff(MidiMessage::NoteOff, kChannel, 60 + n, 0);
        mReleasedByKeyOff[n] =
            mTrackData->GetVoiceAllocator().KeyOff(noteOff.GetData()[0] & 0x0F, noteOff.GetData()[1]);
        mStateAfterKeyOff[n] = mVoices[n]->GetState();
        for (int m = 0; m < kModulators; ++m)
            mModulators[m]->ProcessNoteOff(*mVoices[n], BlockOf(n, m));
    }

    /** The PCM lanes and the voices of notes first .. end - 1 given back (sub-rate thread,
        not armed). */
    void FreeNotes(int first, int end)
    {
        std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
        for (int n = first; n < end; ++n)
        {
            Voice* voice = mVoices[n];
            const int v = VectorIndex(voice->GetVector());
            bool keyReleased = false;
            bool held = false;
            mLaneVoice[n] = voice->GetVector()->GetLaneVoice(voice->GetLane(), keyReleased, held);
            mKeyReleased[n] = keyReleased;
            mVoiceHash[n] = voice->GetVoiceHash();
            mLfoPhase[n] = static_cast<const LfoSubRateParams*>(mBlocks[v][kLfo])->mPhase[voice->GetLane()];
            mLfoFrequencyVariation[n] =
                static_cast<const LfoSubRateParams*>(mBlocks[v][kLfo])->mFrequencyVariation[voice->GetLane()];
            PcmOsc::Free(mContext.get(), mPcmSub[v], mPcmAudio[v], voice->GetLane());
            Pool().Free(voice, false);
            // The voice's own sequencer block goes with it, as a modulator slot lets it go.
            mSequencerBlocks[n]->~ModulatorBaseSubRateParams();
            mSequencerBlocks[n] = nullptr;
        }
        if (end == mNumStarted)
        {
            for (int v = 0; v < mNumVectors; ++v)
                for (int m : {kAdsr, kLfo})
                {
                    mBlocks[v][m]->~ModulatorBaseSubRateParams();
                    mBlocks[v][m] = nullptr;
                }
            mNumVectors = 0;
        }
    }

    /** What the performance's voice-count source reads for a vector of the patch. */
    static float VoiceCountSource(const SoundingVoiceVector* vector)
    {
        return ModulationSourceVoiceCount::GetInstance()->GetValueVector(vector, 0).GetLane(0);
    }

    /** The tick (sub-rate thread): once armed, the first tick starts the counting; every tick
        runs the modulators and the PCM lanes' pitches over the vectors in use, records the
        outputs of the first kRecordedTicks ticks and reads the performance's voice count. */
    void Tick()
    {
        if (!mArmed.load(std::memory_order_acquire))
            return;
        if (!IsAThreadWatchedForLocksAndAllocations() && mTicks == 0)
            WatchThisThreadForLocksAndAllocations();
        if (mTicks == kNoteOffTick)
            for (int n = 0; n < kReleasedNotes; ++n)
                ReleaseNote(n);
        for (int v = 0; v < mNumVectors; ++v)
        {
            for (int m : {kAdsr, kLfo})
                mModulators[m]->ProcessSubRate(mVectors[v], *mBlocks[v][m], mBlocks[v][m]->mActiveLanes);
            mOsc.ProcessPhaseInc(mVectors[v]->GetNoteNumbers(), mPcmSub[v], mPcmAudio[v], false);
        }
        for (int n = 0; n < mNumStarted; ++n)
        {
            ModulatorBaseSubRateParams& sequencer = BlockOf(n, kStepSequencer);
            mModulators[kStepSequencer]->ProcessSubRate(mVoices[n]->GetVector(), sequencer,
                                                        sequencer.mActiveLanes);
        }
        if (mTicks < kRecordedTicks)
            for (int n = 0; n < mNumStarted; ++n)
                for (int m = 0; m < kModulators; ++m)
                    mOutputs[n][m][mTicks] = BlockOf(n, m).mOutputs[0].mValue.GetLane(mVoices[n]->GetLane());
        if (mNumVectors > 0)
            mVoiceCountValue = VoiceCountSource(mVectors[0]);
        if (mTicks == kNoteOffTick)
            mVoiceCountAfterNoteOff = mVoiceCountValue;
        ++mTicks;
        mTickCount.store(mTicks, std::memory_order_release);
    }

    void WaitForTicks(int ticks)
    {
        ASSERT_TRUE(WaitUntil([&] { return mTickCount.load(std::memory_order_acquire) >= ticks; },
                              PatientWaitLimit()))
            << "the sub-rate thread stopped ticking";
    }

    std::unique_ptr<MultiSamplePcmViews> mViews;
    std::unique_ptr<Performance> mPerformance;
    InstrumentTrack* mTrack = nullptr;
    ProgramPatchBase* mPatch = nullptr;
    std::unique_ptr<SoundingInstrumentTrackData> mTrackData;
    ModulatorBase* mModulators[kModulators] = {};
    VellProtocolMessage::Modulator mStored[kModulators];

    // Sub-rate thread while armed; the test reads them once the thread has stopped.
    BlockStorage mStorage[kMaxVectors][kModulators];
    ModulatorBaseSubRateParams* mBlocks[kMaxVectors][kModulators] = {};
    BlockStorage mSequencerStorage[kNotes];
    ModulatorBaseSubRateParams* mSequencerBlocks[kNotes] = {};
    SoundingVoiceVector* mVectors[kMaxVectors] = {};
    int mNumVectors = 0;
    Voice* mVoices[kNotes] = {};
    int mNumStarted = 0;
    PcmOsc mOsc;
    PcmOscSubRateParams mPcmSub[kMaxVectors];
    PcmOscAudioRateParams mPcmAudio[kMaxVectors];
    MultiSampleSetVelocityZoneBase mVelocityZone{"Velocity Zone 1"};
    float mLevels[2] = {1.0f, 1.0f};
    bool mPcmStarted[kNotes] = {};
    float mPcmLevels[kNotes][2] = {};
    const PcmSampleDataSourceView* mPcmSource[kNotes] = {};
    std::array<std::array<std::array<float, kRecordedTicks>, kModulators>, kNotes> mOutputs{};
    float mVoiceCountValue = -1.0f;
    float mVoiceCountAfterNoteOff = -1.0f;
    bool mLaneVoice[kNotes] = {};
    int mReleasedByKeyOff[kNotes] = {};
    std::int32_t mStateAfterKeyOff[kNotes] = {};
    bool mKeyReleased[kNotes] = {};
    std::uint8_t mVoiceHash[kNotes] = {};
    std::uint32_t mLfoPhase[kNotes] = {};
    float mLfoFrequencyVariation[kNotes] = {};
    int mTicks = 0;
    std::atomic<bool> mArmed{false};
    std::atomic<int> mTickCount{0};
};

TEST_F(EngineSeamsTest, PoolVoicesPlayABankZoneAndDriveThePatchsModulatorsWithoutLockOrAllocation)
{
    ASSERT_NO_FATAL_FAILURE(BuildBank());
    ASSERT_NO_FATAL_FAILURE(BuildProgram());
    Engine().SetSubrateTickHandler([this] { Tick(); });
    StartThreadsForEdits(Engine());
    const EngineFigures atStart = Figures();

    SubrateTransactionFifo& subrate = *Engine().GetSubrateTransactionFifo();
    subrate.AddTransactionAndWaitForCompletion(
        [this]
        {
            StartNotes();
            mArmed.store(true, std::memory_order_release);
        });
    ASSERT_EQ(mNumStarted, kNotes);
    ASSERT_NO_FATAL_FAILURE(WaitForTicks(kTicks));
    StopWatchingForLocksAndAllocations();
    const std::uint64_t locks = GetWatchedLocks();
    const std::uint64_t allocations = GetWatchedAllocations();
    const float voiceCount = [&]
    {
        float value = 0.0f;
        subrate.AddTransactionAndWaitForCompletion([this, &value] { value = mVoiceCountValue; });
        return value;
    }();
    const EngineFigures sounding = Figures();
    // The count as the voices are freed: first the released half, then the rest.
    struct Counts
    {
        std::int32_t mTrack = -1;
        std::int32_t mPerformance = -1;
        float mSource = -1.0f;
    };
    Counts atStartOfFree;
    Counts afterReleasedFreed;
    Counts afterAllFreed;
    subrate.AddTransactionAndWaitForCompletion(
        [&]
        {
            mArmed.store(false, std::memory_order_release);
            const SoundingVoiceVector* held = mVoices[kNotes - 1]->GetVector();
            const auto read = [&](Counts& counts, bool withSource)
            {
                counts.mTrack = mTrackData->GetNumSoundingVoices();
                counts.mPerformance = mPerformance->GetNumSoundingVoicesForActiveTracks(false);
                counts.mSource = withSource ? VoiceCountSource(held) : 0.0f;
            };
            read(atStartOfFree, true);
            FreeNotes(0, kReleasedNotes);
            read(afterReleasedFreed, true);
            FreeNotes(kReleasedNotes, mNumStarted);
            read(afterAllFreed, false);
        });
    // The PCM releases the lanes posted run on the edit thread before it stops (its queue has
    // one consumer: no pump from here while it runs).
    StopThreadsForEdits(Engine());
    Engine().SetSubrateTickHandler(nullptr);

    EXPECT_EQ(locks, 0u) << "locks on the sub-rate thread over " << kTicks << " ticks";
    EXPECT_EQ(allocations, 0u) << "allocations on the sub-rate thread over " << kTicks << " ticks";

    // Every voice plays the bank's zone for its note, at the levels of its velocity: 0.5 x
    // the fade at the velocity x (1 + the channel's relative level), worked out by hand.
    const float expectedLevels[kNotes][2] = {
        {0.4f, 0.55f},               // 64: inside the range
        {0.4f / 3.0f, 0.55f / 3.0f}, // 100: the top of the top fade (1/3)
        {0.1f, 0.1375f},             // 40: the bottom of the bottom fade (1/4)
        {0.3f, 0.4125f},             // 42: inside the bottom fade (3/4)
        {0.0f, 0.0f},                // 39: below the range
        {0.0f, 0.0f},                // 127: above the range
        {0.8f / 3.0f, 1.1f / 3.0f},  // 99: inside the top fade (2/3)
        {0.4f, 0.55f},               // 70: inside the range
    };
    for (int n = 0; n < kNotes; ++n)
    {
        SCOPED_TRACE(testing::Message() << "note " << n << ", velocity " << kVelocities[n]);
        EXPECT_TRUE(mPcmStarted[n]);
        EXPECT_EQ(mPcmSource[n], mViews->GetZoneForNote(60 + n)->GetSample()->GetMutableSampleDataSource());
        EXPECT_NEAR(mPcmLevels[n][0], expectedLevels[n][0], 1e-6f);
        EXPECT_NEAR(mPcmLevels[n][1], expectedLevels[n][1], 1e-6f);
    }

    // The performance's voice count follows the voices through the allocation path alone:
    // every started voice counts, a voice that went off still sounds its release, and each
    // freed voice leaves the count.
    // The count scaling: (count - 1) / 100, so 8 voices read 0.07 and 4 read 0.03.
    EXPECT_FLOAT_EQ(voiceCount, 0.07f);
    EXPECT_FLOAT_EQ(mVoiceCountAfterNoteOff, 0.07f);
    EXPECT_EQ(atStartOfFree.mTrack, kNotes);
    EXPECT_EQ(atStartOfFree.mPerformance, kNotes);
    EXPECT_FLOAT_EQ(atStartOfFree.mSource, 0.07f);
    EXPECT_EQ(afterReleasedFreed.mTrack, kNotes - kReleasedNotes);
    EXPECT_EQ(afterReleasedFreed.mPerformance, kNotes - kReleasedNotes);
    EXPECT_FLOAT_EQ(afterReleasedFreed.mSource, 0.03f);
    EXPECT_EQ(afterAllFreed.mTrack, 0);
    EXPECT_EQ(afterAllFreed.mPerformance, 0);

    // Every figure back after the voices were freed.
    EXPECT_EQ(sounding.mVoicesInUse, kNotes);
    EXPECT_EQ(sounding.mClustersInUse, kNotes);
    EXPECT_GE(sounding.mBuffersInUse, 1);
    EXPECT_EQ(sounding.mFreePatchVoiceNumbers, atStart.mFreePatchVoiceNumbers - kNotes);
    EXPECT_EQ(Figures(), atStart);
    EXPECT_EQ(mTrackData->GetVoiceAllocator().GetNumRefusedNotices(), 0);
    EXPECT_EQ(Pool().GetNumRefusedNotices(), 0);

    // The note-off released each released note's one voice and no other, and the voice
    // vector shows the key-released mark of exactly those voices.
    for (int n = 0; n < kNotes; ++n)
    {
        SCOPED_TRACE(n);
        EXPECT_TRUE(mLaneVoice[n]);
        EXPECT_EQ(mKeyReleased[n], n < kReleasedNotes);
        if (n < kReleasedNotes)
        {
            EXPECT_EQ(mReleasedByKeyOff[n], 1);
            EXPECT_EQ(mStateAfterKeyOff[n], Voice::kKeyReleased);
        }
    }

    // Voice variation: each voice's hash gives its LFO its own speed, so the phases part.
    int distinctPhases = 0;
    for (int n = 0; n < kNotes; ++n)
    {
        bool seen = false;
        for (int k = 0; k < n; ++k)
            seen = seen || mLfoPhase[k] == mLfoPhase[n];
        distinctPhases += seen ? 0 : 1;
        EXPECT_NE(mLfoFrequencyVariation[n], 0.0f) << n;
    }
    EXPECT_GE(distinctPhases, kNotes - 1);

    // The envelope and the step sequencer of every voice give what the trace of their stored
    // messages gives for the same note-on and note-off ticks.
    SoundingVoiceVector idle(mContext.get());
    for (int m : {kAdsr, kStepSequencer})
        for (int n = 0; n < kNotes; ++n)
        {
            SCOPED_TRACE(testing::Message() << "modulator " << m << ", note " << n);
            TraceScript script;
            script.mNumTicks = kRecordedTicks;
            script.mNoteOffTick = n < kReleasedNotes ? kNoteOffTick : -1;
            script.mVoiceIndex = mVoices[n]->GetVoiceIndex();
            const std::vector<TraceRow> rows = TraceStoredModulator(*mPatch, mStored[m], script, &idle);
            ASSERT_EQ(rows.size(), std::size_t(kRecordedTicks));
            int mismatches = 0;
            for (int t = 0; t < kRecordedTicks; ++t)
                mismatches += rows[std::size_t(t)].mValue == mOutputs[n][m][t] ? 0 : 1;
            EXPECT_EQ(mismatches, 0) << "tick 100: trace " << rows[100].mValue << ", voice "
                                     << mOutputs[n][m][100] << "; tick 300: trace " << rows[300].mValue
                                     << ", voice " << mOutputs[n][m][300];
        }
    // The LFO of every voice gives what the trace gives with that voice's hash and the patch's
    // voice-variation settings, read through a vector of the same patch.
    SoundingVoiceVector varied(mContext.get());
    varied.SetProgramPatch(mPatch);
    for (int n = 0; n < kNotes; ++n)
    {
        SCOPED_TRACE(testing::Message() << "LFO, note " << n);
        const HashedVoice hashed(mVoices[n]->GetVoiceIndex(), mVoiceHash[n], &varied);
        TraceScript script;
        script.mNumTicks = kRecordedTicks;
        script.mNoteOffTick = n < kReleasedNotes ? kNoteOffTick : -1;
        script.mVoiceIndex = mVoices[n]->GetVoiceIndex();
        script.mVariationVoice = &hashed;
        const std::vector<TraceRow> rows = TraceStoredModulator(*mPatch, mStored[kLfo], script, &varied);
        ASSERT_EQ(rows.size(), std::size_t(kRecordedTicks));
        int mismatches = 0;
        for (int t = 0; t < kRecordedTicks; ++t)
            mismatches += rows[std::size_t(t)].mValue == mOutputs[n][kLfo][t] ? 0 : 1;
        EXPECT_EQ(mismatches, 0) << "tick 100: trace " << rows[100].mValue << ", voice " << mOutputs[n][kLfo][100];
    }
    EXPECT_NE(mOutputs[0][kLfo][100], mOutputs[1][kLfo][100]) << "the voices' LFOs part";

    // What was compared moved: the released envelope fell from its sustain, the held one did
    // not, and the sequencer stepped.
    EXPECT_GT(mOutputs[0][kAdsr][kNoteOffTick - 1], mOutputs[0][kAdsr][kRecordedTicks - 1]);
    EXPECT_EQ(mOutputs[kNotes - 1][kAdsr][kNoteOffTick - 1], mOutputs[kNotes - 1][kAdsr][kRecordedTicks - 1]);
    EXPECT_NE(mOutputs[0][kStepSequencer][0], mOutputs[0][kStepSequencer][100]);
}

/** A bank registered on an engine whose sub-rate thread ticks, and one PCM lane on that
    thread that the test sets up from it and frees. */
class HeldBankTickTest : public BankWorld
{
  protected:
    static constexpr std::uint32_t kKey = 0x020005;
    enum Step
    {
        kIdle,
        kSetUp,
        kFree,
        kDone
    };

    void SetUp() override
    {
        BankWorld::SetUp();
        mContext.reset();
        mContext = std::make_unique<Context>(kPatientSubrateTimeoutMilliseconds, 20000);
        ASSERT_TRUE(mContext->GetDynamicHeap().CreatePool(kHeapBytes));
        mContext->GetBackgroundLoader().Start();
        mContext->SetSubrateTickHandler([this] { Tick(); });
        StartThreadsForEdits(*mContext);
    }

    void TearDown() override
    {
        StopThreadsForEdits(*mContext);
        mContext->SetSubrateTickHandler(nullptr);
        mViews.reset();
        BankWorld::TearDown();
    }

    /** Sub-rate thread: sets the lane up, or frees it counting locks and allocations. */
    void Tick()
    {
        const Step step = mStep.load(std::memory_order_acquire);
        if (step == kSetUp)
        {
            Context* context = mLaneQueuesTasks ? mContext.get() : nullptr;
            mPlays = mOsc.InitializeCommon({context, 0, 60}, mSub, mAudio, 60.0f, 100.0f, mViews.get(),
                                           &mVelocityZone, mLevels, nullptr);
            mStep.store(kIdle, std::memory_order_release);
        }
        else if (step == kFree)
        {
            WatchThisThreadForLocksAndAllocations();
            PcmOsc::Free(mContext.get(), mSub, mAudio, 0);
            StopWatchingForLocksAndAllocations();
            mStep.store(kDone, std::memory_order_release);
        }
    }

    /** Waits for the tick to take the step and come back from it. */
    bool RunOnTick(Step step, Step after)
    {
        mStep.store(step, std::memory_order_release);
        return WaitUntil([&] { return mStep.load(std::memory_order_acquire) == after; },
                         PatientWaitLimit(std::chrono::seconds(30)));
    }

    PcmOsc mOsc;
    PcmOscSubRateParams mSub;
    PcmOscAudioRateParams mAudio;
    MultiSampleSetVelocityZoneBase mVelocityZone{"Velocity Zone 1"};
    float mLevels[2] = {1.0f, 1.0f};
    std::unique_ptr<MultiSamplePcmViews> mViews;
    bool mLaneQueuesTasks = false; // set before the lane is set up
    bool mPlays = false;           // sub-rate thread; read after its step
    std::atomic<Step> mStep{kIdle};
};

TEST_F(HeldBankTickTest, ALaneGivingBackTheLastHoldOfADeletedBankTakesNoLockAndFreesNothingOnTheTick)
{
    // The bank is deleted while the lane plays it; the lane is the last to hold it (its queued
    // use has run), so its free on the tick gives back the last hold, directly or through its
    // queued release. The bank must go on the edit thread, never on the tick.
    for (const bool queuesTasks : {false, true})
    {
        SCOPED_TRACE(queuesTasks ? "the lane queues a use and a release" : "the lane queues nothing");
        SampleBankManager& manager = mContext->GetSampleBankManager();
        auto bank = OpenBank(WriteBank(queuesTasks ? "queues" : "quiet", OneSampleBank({SampleInMemory()})));
        ASSERT_NE(bank, nullptr);
        SampleStartCache* cache = bank->GetSample(0)->GetMutableSampleDataSource()->GetStartCaches()[0];
        mContext->GetBackgroundLoader().AddLoadRequest(cache, BackgroundLoader::kImmediate);
        mViews = std::make_unique<MultiSamplePcmViews>(*bank->GetMultiSample(0));
        manager.AddBank(kKey, std::move(bank));
        mLaneQueuesTasks = queuesTasks;
        ASSERT_TRUE(RunOnTick(kSetUp, kIdle));
        ASSERT_TRUE(mPlays);
        manager.DeleteBank(kKey);
        ASSERT_TRUE(WaitUntil([&] { return !mContext->GetEditTransactionFifo()->HasPendingTransactions(); },
                              PatientWaitLimit(std::chrono::seconds(30))));
        ASSERT_EQ(manager.GetNumTakenAwayBanks(), 1u);

        ASSERT_TRUE(RunOnTick(kFree, kDone));
        EXPECT_EQ(GetWatchedLocks(), 0u);
        EXPECT_EQ(GetWatchedAllocations(), 0u);
        EXPECT_TRUE(WaitUntil([&] { return manager.GetNumTakenAwayBanks() == 0; },
                              PatientWaitLimit(std::chrono::seconds(30))))
            << "the edit thread never freed the bank";
        mStep.store(kIdle, std::memory_order_release);
        mViews.reset();
    }
}
} // namespace
} // namespace SampleBankManagerKit
