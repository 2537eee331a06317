// Calliven::Context: one running engine.
//
// The context owns the engine's edit and sub-rate queues and the threads that serve them,
// the shared recursive lock (database writes and loads, progress items), the listener state
// that every object of the engine shares, the progress object, and the lookup of the
// engine's objects by full path or id. Root objects of the engine are registered here and
// answer GetContext with it. It also holds the synthesis cost budget, the synthesis threads' voice-vector
// lists and the engine's settings objects. Later parts of the engine add their members here.
#pragma once

#include "Bank/Loading/BackgroundLoader.h"
#include "Bank/Loading/DynamicObjectPool.h"
#include "Bank/Loading/VdqManager.h"
#include "DynamicMemory/DynamicHeap.h"
#include "Engine/AudioThreadManager.h"
#include "Engine/EditThread.h"
#include "Engine/EditTransactionFifo.h"
#include "Engine/SubrateThread.h"
#include "Engine/SubrateTransactionFifo.h"
#include "Engine/SystemCost.h"
#include "Engine/TempoState.h"
#include "Object/ServerObject.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepListMapPool.h"
#include "Threading/SharedRecursiveMutex.h"
#include "Voice/VoiceInitialState.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Calliven
{
class DebugSettings;
class PatchSlotManager;
class SampleBankManager;
class StreamingManager;
class ParameterSmoother;
class SystemPreferences;
class TestSignalGenerator;
class VoicePool;

class Context
{
public:
    /** A root object of this engine: a server object whose context is this one. */
    class RootObject : public ServerObject
    {
    public:
        RootObject(Context& context, const char* name) : ServerObject(name), mContext(context) {}
        ~RootObject() override;
        Context* GetContext() const override { return &mContext; }

    private:
        Context& mContext;
    };

    /** subrateTimeoutMilliseconds: how long an ordinary edit waits for the sub-rate thread
        before it runs its task itself and the queue counts as stalled (0: without limit); a
        task that swaps or frees what a tick may read waits between ticks without a limit,
        whatever this says. subrateTicksPerSecond: the sub-rate
        thread's tick rate once started (the engine's 750 unless a test runs it faster).
        Threads are not started; until they are, sub-rate tasks run in their callers. */
    explicit Context(int subrateTimeoutMilliseconds = SubrateTransactionFifo::kDefaultTimeoutMilliseconds,
                     int subrateTicksPerSecond = SubrateThread::kTicksPerSecond);
    /** Stops the threads, then deletes the progress object. Delete the engine's roots first. */
    virtual ~Context();

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    SharedRecursiveMutex& GetLock() { return mLock; }
    EditTransactionFifo* GetEditTransactionFifo() { return &mEditTransactionFifo; }
    SubrateTransactionFifo* GetSubrateTransactionFifo() { return &mSubrateTransactionFifo; }

    /** Makes the shared built-in modulation sources (the tick must never be the one that
        creates them), then starts the edit thread, the sub-rate thread (750 Hz) and the
        background loader. Owner thread. */
    void StartThreads();
    /** Stops the background loader first (its running load is cancelled and its queue
        dropped), then the other two; the sub-rate queue then runs tasks in their callers.
        Owner thread. */
    void StopThreads();
    /** True on the running sub-rate thread. Any thread. */
    bool IsSubrateThread() const;
    /** True while StopThreads is ending the running sub-rate thread (it may still be in its
        last tick) and after, until the threads start again. Any thread. */
    bool IsSubrateThreadStopping() const { return mSubrateThread.IsStopRequested(); }
    /** By hand, while the threads are not started: run the queued edit tasks. */
    int PumpEditThread() { return mEditThread.Pump(); }
    /** By hand, while the threads are not started: one sub-rate tick. */
    void TickSubrate() { mSubrateThread.Tick(); }
    /** The control-rate work of each tick, after the waiting tasks and the smoother's step;
        it runs with denormals flushed to zero (ScopedFlushDenormalsToZero). Set before
        StartThreads. */
    void SetSubrateTickHandler(std::function<void()> handler) { mSubrateTickHandler = std::move(handler); }
    std::uint32_t GetSubrateTickCount() const { return mSubrateThread.GetTickCount(); }
    /** Waits until the sub-rate tick in progress at the call (if any) has ended, never for a
        tick to come: what the caller stored before (sequentially consistent) is seen by every
        later tick, and nothing the earlier ticks did is still running. Returns at once on the
        sub-rate thread; else waits as long as that tick takes (a tick takes no lock, so it
        ends), never giving up: a caller frees next what the tick may read. Any thread. */
    void WaitForSubrateTicksInProgress();

    // Listener state shared by every object of the engine.
    std::mutex& GetListenersMutex() { return mListenersMutex; }
    /** Guarded by the listeners mutex. */
    int& GetNumActiveNotificationsRef() { return mNumActiveNotifications; }
    std::set<const Object*>& GetObjectsWaitingForListenerCleanup() { return mObjectsWaitingForListenerCleanup; }
    Object::Listener* GetGlobalListener() const { return mGlobalListener; }
    /** The listener told of every notification of objects that ask for it (remote
        publishing). Set while no notification runs. */
    void SetGlobalListener(Object::Listener* listener) { mGlobalListener = listener; }

    /** The smoother of internal value changes; every sub-rate tick runs one Process step. */
    ParameterSmoother* GetParameterSmoother() { return mParameterSmoother.get(); }

    /** The parent of the engine's global progress items. */
    ServerObject* GetProgressObject() { return mProgressObject.get(); }

    /** Registers a root for lookups (roots answer GetContext with this context). */
    void AddRootObject(ServerObject* root);
    void RemoveRootObject(ServerObject* root);

    /** The engine object with this full path ("|Root|Child|..."), or null. Edit side. */
    boost::intrusive_ptr<Object> GetObjectByPath(const std::string& fullPath) const;
    /** The live object of this engine with this id, or null. Any thread; the object may
        only be used on the edit side. */
    boost::intrusive_ptr<Object> GetObjectByID(std::uint64_t id) const;

    /** The current tempo of each tempo entry (both arrays); read without locking. */
    TempoState& GetTempoState() { return mTempoState; }
    const TempoState& GetTempoState() const { return mTempoState; }

    /** The synthesis cost budget and the synthesis threads' voice-vector lists; used under
        DelayedActivationBase::sRealTimeResourceAllocationMutex. */
    SystemCost& GetSystemCost() { return mSystemCost; }
    AudioThreadManager& GetAudioThreadManager() { return mAudioThreadManager; }

    /** Who steals voices and dying objects when a reservation exceeds the budget: by default
        the voice pool and the context's VdqManager (the sounds kept after a sound change);
        null: nobody. Set while no allocation runs; not owned. */
    VoiceCostStealer* GetVoiceCostStealer() const { return mVoiceCostStealer; }
    void SetVoiceCostStealer(VoiceCostStealer* stealer) { mVoiceCostStealer = stealer; }
    DyingObjectStealer* GetDyingObjectStealer() const { return mDyingObjectStealer; }
    void SetDyingObjectStealer(DyingObjectStealer* stealer) { mDyingObjectStealer = stealer; }

    /** The engine's settings objects, roots of this context (the debug settings are a child
        of the system preferences). Edit side. */
    SystemPreferences& GetSystemPreferences() { return *mSystemPreferences; }
    const SystemPreferences& GetSystemPreferences() const { return *mSystemPreferences; }
    DebugSettings& GetDebugSettings();
    TestSignalGenerator& GetTestSignalGenerator() { return *mTestSignalGenerator; }

    /** Which aftertouch drives the Aftertouch modulation source: 0 off, 1 channel, 2 poly,
        3 channel and poly (the default); other values count as channel. It follows the system
        preferences' "Aftertouch Source". Any thread. */
    std::uint8_t GetAftertouchSource() const { return mAftertouchSource.load(std::memory_order_relaxed); }
    void SetAftertouchSource(std::uint8_t source) { mAftertouchSource.store(source, std::memory_order_relaxed); }

    /** The rows of shuffled step orders every step generator of this engine shares, sized
        for every position slot of every voice state. Sub-rate thread only. */
    RhythmicStepGeneratorStepListMapPool& GetStepListMapPool() { return mStepListMapPool; }

    /** The loader of pool objects, the suggestions of pool objects and the dying sounds. */
    BackgroundLoader& GetBackgroundLoader() { return mBackgroundLoader; }
    DynamicObjectPoolManager& GetDynamicObjectPoolManager() { return mDynamicObjectPoolManager; }
    VdqManager& GetVdqManager() { return mVdqManager; }
    /** The heap of sample data (start caches, preload buffers); allocate and free under the
        context's shared recursive lock. */
    DynamicHeap& GetDynamicHeap() { return mDynamicHeap; }
    /** The engine's streaming buffers (SynthLimits::GetMaxNumStreamingBuffers of them). */
    StreamingManager& GetStreamingManager() { return *mStreamingManager; }
    /** The sample banks of this engine. */
    SampleBankManager& GetSampleBankManager() { return *mSampleBankManager; }
    /** Amounts of stolen dying sounds awaiting release: two further held amounts and patch
        slots. Raised by steals, lowered by whoever frees the resources. */
    std::atomic<std::int32_t>& GetStolenAmountA() { return mStolenAmountA; }
    std::atomic<std::int32_t>& GetStolenAmountB() { return mStolenAmountB; }
    std::atomic<std::int32_t>& GetPatchSlotsAwaitingRelease() { return mPatchSlotsAwaitingRelease; }
    /** The patch slots of the engine's program patches, with their records and DSPs. */
    PatchSlotManager& GetPatchSlotManager() { return *mPatchSlotManager; }
    /** The seed byte of every patch hash of this engine. Any thread. */
    std::uint8_t GetPatchHashSeed() const { return mPatchHashSeed.load(std::memory_order_relaxed); }
    void SetPatchHashSeed(std::uint8_t seed) { mPatchHashSeed.store(seed, std::memory_order_relaxed); }
    /** The engine's current time stamp: its 32-bit tick counter, which wraps around. Voice
        vectors copy it when their audio-rate block changes, release stamps of stolen sounds
        are taken from it. Whoever runs the engine's ticks advances it. Any thread. */
    std::uint32_t GetTimeStamp() const { return mTimeStamp.load(std::memory_order_acquire); }
    void SetTimeStamp(std::uint32_t stamp) { mTimeStamp.store(stamp, std::memory_order_release); }

    /** The initial-state records of the engine's voices, one per voice of the engine's limit
        (SynthLimits::GetMaxNumVoices at construction). Sub-rate thread. */
    VoiceInitialStatePool& GetVoiceInitialStatePool() { return mVoiceInitialStatePool; }
    /** The engine's voices, vectors and clusters (SynthLimits::GetMaxNumVoices voices at
        construction); also the context's voice cost stealer unless another is set. */
    VoicePool& GetVoicePool() { return *mVoicePool; }

private:
    SharedRecursiveMutex mLock;
    EditTransactionFifo mEditTransactionFifo;
    SubrateTransactionFifo mSubrateTransactionFifo;
    EditThread mEditThread;
    SubrateThread mSubrateThread;
    std::function<void()> mSubrateTickHandler;

    std::mutex mListenersMutex;
    int mNumActiveNotifications = 0;
    std::set<const Object*> mObjectsWaitingForListenerCleanup;
    Object::Listener* mGlobalListener = nullptr;

    mutable std::mutex mRootsMutex;
    std::vector<ServerObject*> mRoots;
    std::unique_ptr<RootObject> mProgressObject;
    std::unique_ptr<ParameterSmoother> mParameterSmoother;

    TempoState mTempoState;
    SystemCost mSystemCost{this};
    AudioThreadManager mAudioThreadManager;
    VoiceCostStealer* mVoiceCostStealer = nullptr;
    DyingObjectStealer* mDyingObjectStealer = nullptr;
    std::atomic<std::uint8_t> mAftertouchSource{3};
    RhythmicStepGeneratorStepListMapPool mStepListMapPool{RhythmicStepGeneratorStepListMapPool::kRowsPerEngine};
    DynamicObjectPoolManager mDynamicObjectPoolManager{this};
    VdqManager mVdqManager{this};
    DynamicHeap mDynamicHeap;
    std::unique_ptr<StreamingManager> mStreamingManager;
    std::atomic<std::int32_t> mStolenAmountA{0};
    std::atomic<std::int32_t> mStolenAmountB{0};
    std::atomic<std::int32_t> mPatchSlotsAwaitingRelease{0};
    std::atomic<std::uint32_t> mTimeStamp{0};
    VoiceInitialStatePool mVoiceInitialStatePool;
    std::unique_ptr<VoicePool> mVoicePool;
    std::unique_ptr<PatchSlotManager> mPatchSlotManager;
    std::atomic<std::uint8_t> mPatchHashSeed{0};
    // Deleted before the pool manager and the dying sounds it may still touch.
    BackgroundLoader mBackgroundLoader{this};
    // Its banks are deleted once the loader has stopped, before the heap and the loader go.
    std::unique_ptr<SampleBankManager> mSampleBankManager;
    // Built last and deleted first: they are roots that use the members above.
    std::unique_ptr<SystemPreferences> mSystemPreferences;
    std::unique_ptr<TestSignalGenerator> mTestSignalGenerator;
};
} // namespace Calliven
