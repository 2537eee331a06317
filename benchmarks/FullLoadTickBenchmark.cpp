// The sub-rate tick at full load: a performance's instrument track plays a program whose patch
// holds an ADSR, an LFO (with voice variation) and a step sequencer, and N voices taken from
// the context's voice pool through the allocation path's entry points sound at once. One
// iteration is one tick's modulator work: the envelope and the LFO over every voice vector in
// use (four voices a block), each voice's step sequencer over its own block, and the
// performance's voice count read through the first vector. Arguments: 24 and 96 voices (6 and
// 24 vectors). run-benchmarks.sh prints the tick as a share of the 1.333 ms tick and how it
// grows from 24 to 96 voices.
#include "MeasureAllocations.h"
#include "VoiceModelTestKit.h"

#include "Bank/Performance.h"
#include "Bank/SoundingTrackData.h"
#include "Bank/Track.h"
#include "Engine/Context.h"
#include "Engine/DelayedActivationBase.h"
#include "SubRate/Components/Modulator/DynamicModulator.h"
#include "SubRate/Components/Modulator/ModulatorList.h"
#include "SubRate/Components/Modulator/StepSequencer/StepSequencer.h"
#include "SubRate/Components/RhythmicStepGenerator/StepSeqLane.h"
#include "SubRate/Modulation/GlobalModulationSources.h"
#include "SubRate/Modulation/ModulationScaling.h"
#include "Voice/VoicePool.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <mutex>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

// Has its own model number, so a program can pick it by the uuid built from kNumber once it is
// registered. Its patch is a TestPatch made with a third argument of true.
class VariedModel : public TestModel
{
  public:
    static constexpr int kNumber = 49;
    VariedModel()
        : TestModel(kNumber, "Bench Varied", VoiceObjectSizes{{50, 20, 40}}, PatchObjectSizes{{16, 32}},
                    false)
    {
    }
    ProgramPatchBase* CreateProgramPatch(PatchProgram* program) const override
    {
        return new TestPatch(this, program, true);
    }
};

void Set(Object& parameter, int value)
{
    parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
}

// Makes the sequence cycle over steps 0 to count - 1 without end: a count of 4 gives end and loop
// end 3, start and loop start 0. Both callers create their steps first, so count - 1 names an
// existing step.
void Walk(SequenceControl& control, int count)
{
    Set(control.GetEndStep(), count - 1);
    Set(control.GetStartStep(), 0);
    Set(control.GetLoopEndStep(), count - 1);
    Set(control.GetLoopStartStep(), 0);
    Set(control.GetLoopRepeatCount(), SequenceControl::kEndlessLoopCount);
}

// The constructor builds the performance, patch and sounding voices, Tick() runs their modulators,
// and the destructor gives the voices back. State blocks live in arrays inside the struct, sized
// for the largest load, so a tick finds them ready and the struct is large enough to belong on the
// heap.
struct FullLoad
{
    static constexpr int kModulators = 3;
    static constexpr int kAdsr = 0;
    static constexpr int kLfo = 1;
    static constexpr int kStepSequencer = 2;

    // Raw, 16-byte aligned room in which CreateModulatorSubRateParams is given a place for one
    // modulator's state.
    struct alignas(16) BlockStorage
    {
        unsigned char mBytes[kModulatorStateStorageSize];
    };

    // Stops at the first voice the pool refuses, leaving mNumVoices below numVoices; the caller
    // has to compare the two.
    explicit FullLoad(int numVoices)
    {
        // The models go into a process-wide manager, while a FullLoad is built each time the
        // benchmark function is entered, so the static limits registration to the first
        // construction.
        static const bool registered = []
        {
            RegisterTestModels();
            VoiceModelManager::GetInstance()->RegisterNewVoiceModel(std::make_unique<VariedModel>());
            return true;
        }();
        (void)registered;

        mPerformance.mTracks.SetNumChildObjects(1);
        // The type has to be set before the holder's object is fetched, because the cast below
        // relies on it being an instrument track.
        mPerformance.GetTrackHolder(0)->GetTypeParameter().SetValue(
            ParameterValue(int(TrackType::Instrument)), Object::InternalImmediate);
        auto* track = static_cast<InstrumentTrack*>(mPerformance.GetTrackHolder(0)->GetObject());
        VellProtocolMessage::Program program;
        // The message starts as the track's present program, so the recall carries those settings
        // along with the added patch.
        track->mProgram.Store(program);
        const VellUuid model = VellUuid::VoiceModel(VariedModel::kNumber);
        program.add_patch()->set_type_uuid(std::string(model.GetBytes().begin(), model.GetBytes().end()));
        track->mProgram.Recall(program);
        mPatch = track->mProgram.GetPatch(0);

        CommonModulatorList& list = mPatch->GetModulatorList();
        list.CreateChildObjectsAt(0, kModulators, Object::InternalImmediate);
        // The order must match kAdsr, kLfo and kStepSequencer, which index the modulators and
        // their blocks everywhere below.
        const int types[kModulators] = {CommonModulatorTypeADSR, CommonModulatorTypeLFO,
                                        CommonModulatorTypeStepSequencer};
        for (int m = 0; m < kModulators; ++m)
        {
            list.GetModulator(m)->GetTypeParameter().SetValue(ParameterValue(types[m]),
                                                              Object::InternalImmediate);
            // Fetched after the type is set, since the casts and calls below depend on the
            // modulator being of that type.
            mModulators[m] = list.GetModulator(m)->GetModulator();
        }
        auto* sequencer = static_cast<StepSequencer*>(mModulators[kStepSequencer]);
        TimingLane& timing = sequencer->GetTimingLane();
        Set(timing.GetMode(), TimingStepLane::ModeTime);
        timing.GetStepList().SetNumChildObjects(4);
        for (int i = 0; i < 4; ++i)
            Set(timing.GetStepList().GetStep(i)->GetDurationTime(), 40);
        Walk(timing.GetSequenceControl(), 4);
        if (auto* values = dynamic_cast<StepSeqLane*>(sequencer->FindLane(LaneTypeStepSequencer)))
        {
            values->GetStepList().SetNumChildObjects(4);
            Walk(values->GetSequenceControl(), 4);
            // The four steps get the values 0, 25, 50 and 75, so the output differs from step to
            // step.
            for (int i = 0; i < 4; ++i)
                Set(values->GetStepList().GetStep(i)->GetStepValue(), 25 * i);
        }

        mTrackData = std::make_unique<SoundingInstrumentTrackData>(&mContext, *track);
        track->SetSoundingTrackData(mTrackData.get());
        mTrack = track;

        // Held for the rest of the constructor, covering every cluster, record and voice taken
        // from the pools.
        std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
        VoicePool& pool = mContext.GetVoicePool();
        for (int n = 0; n < numVoices; ++n)
        {
            // Each voice has its own note and cluster. With 96 voices the notes run from 20 to
            // 115, inside MIDI's limit of 127.
            const MidiMessage noteOn(MidiMessage::NoteOn, 1, 20 + n, 100);
            VoiceCluster* cluster = pool.AllocateCluster(&mTrackData->GetVoiceAllocator(), noteOn);
            VoiceInitialState* record = mContext.GetVoiceInitialStatePool().Take();
            if (cluster == nullptr || record == nullptr)
                break;
            record->mNoteOn = noteOn;
            record->mSecondNoteOn = noteOn;
            Voice* voice = pool.AllocateVoice(cluster, mPatch, record);
            if (voice == nullptr)
                break;
            voice->Retrigger(noteOn, noteOn, ProgramUnisonAndChordInfo(), false, false);
            mPatch->AllocatePatchVoiceNumber(voice);
            pool.NotifyVoiceStarted(voice);
            mVoices[mNumVoices] = voice;
            // Must come before the loop below: the first voice on a vector makes the envelope and
            // LFO blocks that the loop reads from mBlocks.
            const int v = VectorIndex(voice->GetVector());
            mSequencerBlocks[mNumVoices] = mModulators[kStepSequencer]->CreateModulatorSubRateParams(
                mSequencerStorage[mNumVoices].mBytes);
            for (int m = 0; m < kModulators; ++m)
            {
                // Voices on one vector share its envelope and LFO blocks, each starting its own
                // lane there, whereas the sequencer block belongs to a single voice. Four voices
                // on a vector thus start two shared blocks and four sequencer blocks.
                ModulatorBaseSubRateParams& block =
                    m == kStepSequencer ? *mSequencerBlocks[mNumVoices] : *mBlocks[v][m];
                mModulators[m]->InitializeVoiceVariation(*voice, block, 0);
                mModulators[m]->DoStartProcessing(voice->GetVector(), block, voice->GetLane());
            }
            // Counted only once fully started, so the destructor and Tick() never touch a
            // half-prepared entry.
            ++mNumVoices;
        }
    }

    // Voices are freed while the track data holding their allocator still exists; the track then
    // drops its pointer before that data is destroyed.
    ~FullLoad()
    {
        {
            std::lock_guard<std::recursive_mutex> lock(
                DelayedActivationBase::sRealTimeResourceAllocationMutex);
            for (int n = 0; n < mNumVoices; ++n)
                mContext.GetVoicePool().Free(mVoices[n], false);
        }
        mTrack->SetSoundingTrackData(nullptr);
        mTrackData.reset();
    }

    // Returns the vector's index in order of first appearance. An unknown vector is added, and its
    // envelope and LFO blocks are created and attached to it; the sequencer's entry in mBlocks
    // stays null.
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

    /** One tick's modulator work; returns the voice count read, so the work is kept. */
    float Tick()
    {
        // With 24 voices on 6 vectors this makes 12 calls and the sequencer loop 24; with 96
        // voices on 24 vectors, 48 and 96.
        for (int v = 0; v < mNumVectors; ++v)
            for (int m : {kAdsr, kLfo})
                mModulators[m]->ProcessSubRate(mVectors[v], *mBlocks[v][m], mBlocks[v][m]->mActiveLanes);
        for (int n = 0; n < mNumVoices; ++n)
            mModulators[kStepSequencer]->ProcessSubRate(mVoices[n]->GetVector(), *mSequencerBlocks[n],
                                                        mSequencerBlocks[n]->mActiveLanes);
        // Reads the first vector, so at least one voice must have been started.
        return ModulationSourceVoiceCount::GetInstance()->GetValueVector(mVectors[0], 0).GetLane(0);
    }

    // Declared first because the performance takes its address, and so destroyed last, after
    // everything that uses it.
    Context mContext;
    Performance mPerformance{"Performance", &mContext};
    InstrumentTrack* mTrack = nullptr;
    ProgramPatchBase* mPatch = nullptr;
    std::unique_ptr<SoundingInstrumentTrackData> mTrackData;
    ModulatorBase* mModulators[kModulators] = {};
    BlockStorage mStorage[kNumVoiceVectors][kModulators];
    ModulatorBaseSubRateParams* mBlocks[kNumVoiceVectors][kModulators] = {};
    SoundingVoiceVector* mVectors[kNumVoiceVectors] = {};
    int mNumVectors = 0;
    BlockStorage mSequencerStorage[kNumVoices];
    ModulatorBaseSubRateParams* mSequencerBlocks[kNumVoices] = {};
    Voice* mVoices[kNumVoices] = {};
    int mNumVoices = 0;
};

void FullLoadTick(benchmark::State& state)
{
    const auto load = std::make_unique<FullLoad>(static_cast<int>(state.range(0)));
    // A smaller load would give a flattering time under the requested voice count, so the run is
    // reported as an error instead.
    if (load->mNumVoices != state.range(0))
    {
        state.SkipWithError("the pool did not give every voice");
        return;
    }
    std::array<float, 1> out{};
    // The voice count from the last tick lands in out, where it is checked against the count
    // scaled the way the source scales it.
    MeasureAllocations(state, out, [&](float* values) { values[0] = load->Tick(); });
    // The track's allocator reports its voices: the source reads them without any test write.
    if (out[0] != ModulationScaling::GetCount(load->mNumVoices))
        state.SkipWithError("the voice-count source does not read the sounding voices");
    state.counters["voices"] = load->mNumVoices;
    state.counters["vectors"] = load->mNumVectors;
}
BENCHMARK(FullLoadTick)->Arg(24)->Arg(kNumVoices);
} // namespace

BENCHMARK_MAIN();
