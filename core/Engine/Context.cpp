// Threads, roots and object lookup of the engine context.
#include "Engine/Context.h"

#include "Bank/PCM/SampleBankManager.h"
#include "Engine/ParameterSmoother.h"
#include "Engine/SynthLimits.h"
#include "Engine/SystemPreferences.h"
#include "Engine/TestSignalGenerator.h"
#include "Object/ObjectMap.h"
#include "SubRate/Modulation/ModulationContext.h"
#include "SubRate/Streaming/StreamingManager.h"
#include "SubRate/VoiceModels/PatchSlotManager.h"
#include "Util/ScopedFlushDenormalsToZero.h"
#include "Voice/VoicePool.h"

#include <algorithm>
#include <cstring>

namespace Calliven
{
Context::RootObject::~RootObject()
{
    // From here on GetContext no longer answers with the context (the override goes away
    // first), but the listener clean-up must still happen in the context's set.
    mContextWhileDestroyed = &mContext;
    mContext.RemoveRootObject(this);
}

namespace
{
/** The root of the progress items: no tick reads them. */
class ProgressRoot : public Context::RootObject
{
public:
    using RootObject::RootObject;
    bool IsWalkedBySubrate() const override { return false; }
};
} // namespace

Context::Context(int subrateTimeoutMilliseconds, int subrateTicksPerSecond)
    : mEditTransactionFifo(this),
      mSubrateTransactionFifo(subrateTimeoutMilliseconds),
      mEditThread(mEditTransactionFifo),
      mSubrateThread(mSubrateTransactionFifo, subrateTicksPerSecond),
      mProgressObject(std::make_unique<ProgressRoot>(*this, "Progress")),
      mParameterSmoother(std::make_unique<ParameterSmoother>(this)),
      mStreamingManager(std::make_unique<StreamingManager>(SynthLimits::GetMaxNumStreamingBuffers(),
                                                           StreamingManager::kDefaultBufferCapacityBytes)),
      mVoiceInitialStatePool(SynthLimits::GetMaxNumVoices()),
      mVoicePool(std::make_unique<VoicePool>(this, SynthLimits::GetMaxNumVoices())),
      mPatchSlotManager(std::make_unique<PatchSlotManager>(*this)),
      mSampleBankManager(std::make_unique<SampleBankManager>(this))
{
    mVoiceCostStealer = mVoicePool.get();
    // A fixed-cost reservation that does not fit first takes the dying sounds' cost.
    mDyingObjectStealer = &mVdqManager;
    // The sub-rate thread posts its edit tasks without taking a lock.
    mSubrateThread.SetEditTransactionFifo(&mEditTransactionFifo);
    // No sub-rate thread yet: tasks run in their callers until StartThreads.
    mSubrateTransactionFifo.SetShuttingDown(true);
    // Each tick moves the smoothed parameters one step, then does the engine's own work,
    // with denormals flushed to zero (levels decaying towards 0 would otherwise slow it).
    mSubrateThread.SetTickHandler([this] {
        const ScopedFlushDenormalsToZero flushDenormals;
        mParameterSmoother->Process();
        if (mSubrateTickHandler)
            mSubrateTickHandler();
    });
    AddRootObject(mProgressObject.get());
    mSystemPreferences = std::make_unique<SystemPreferences>(*this);
    mTestSignalGenerator = std::make_unique<TestSignalGenerator>(*this);
}

Context::~Context()
{
    StopThreads();
    mSampleBankManager.reset();
    mTestSignalGenerator.reset();
    mSystemPreferences.reset();
    mProgressObject.reset();
}

bool Context::IsSubrateThread() const
{
    return mSubrateThread.IsThreadRunning() && pthread_equal(mSubrateThread.GetThreadID(), pthread_self()) != 0;
}

void Context::WaitForSubrateTicksInProgress()
{
    if (IsSubrateThread())
        return;
    // Without limit: a tick takes no lock, so the one under way always ends; what the caller
    // frees next may be what it reads.
    mSubrateThread.WaitForTicksInProgress(0);
}

DebugSettings& Context::GetDebugSettings()
{
    return mSystemPreferences->GetDebugSettings();
}

void Context::StartThreads()
{
    // The shared built-in sources are made on first use; made here, the tick never makes one.
    ModulationContext::CreateBuiltInModulationSources();
    mSubrateThread.Start();
    mEditThread.StartThread();
    mBackgroundLoader.Start();
}

void Context::StopThreads()
{
    mBackgroundLoader.Stop();
    mSubrateThread.Stop();
    mEditThread.StopThread();
}

void Context::AddRootObject(ServerObject* root)
{
    std::lock_guard<std::mutex> lock(mRootsMutex);
    if (std::find(mRoots.begin(), mRoots.end(), root) == mRoots.end())
        mRoots.push_back(root);
}

void Context::RemoveRootObject(ServerObject* root)
{
    std::lock_guard<std::mutex> lock(mRootsMutex);
    mRoots.erase(std::remove(mRoots.begin(), mRoots.end(), root), mRoots.end());
}

boost::intrusive_ptr<Object> Context::GetObjectByPath(const std::string& fullPath) const
{
    std::lock_guard<std::mutex> lock(mRootsMutex);
    for (ServerObject* root : mRoots)
    {
        // Every undoable change looks its object up here: a root without a parent (its path
        // "|" and its name) is matched without building its path.
        std::size_t rootLength = 0;
        if (root->GetParentObject() == nullptr)
        {
            const char* name = root->GetName();
            const std::size_t nameLength = std::strlen(name);
            if (nameLength == 0 || fullPath.size() <= nameLength || fullPath[0] != '|'
                || fullPath.compare(1, nameLength, name) != 0)
                continue;
            rootLength = nameLength + 1;
        }
        else
        {
            const std::string rootPath = root->GetFullPath();
            if (rootPath.empty() || fullPath.size() < rootPath.size() || fullPath.compare(0, rootPath.size(), rootPath) != 0)
                continue;
            rootLength = rootPath.size();
        }
        if (fullPath.size() == rootLength)
            return boost::intrusive_ptr<Object>(root);
        // The rest must start at a separator, so "|Ab" does not match inside "|Abc|x".
        if (fullPath[rootLength] == '|')
            if (Object* found = root->GetMutableChildObjectByPath(fullPath.c_str() + rootLength))
                return boost::intrusive_ptr<Object>(found);
    }
    return nullptr;
}

boost::intrusive_ptr<Object> Context::GetObjectByID(std::uint64_t id) const
{
    CurrentObjectMap* map = CurrentObjectMap::GetInstance();
    if (map == nullptr)
        return nullptr;
    std::lock_guard<std::recursive_mutex> lock(map->GetMutex());
    ServerObject* object = map->Get(id);
    // One that is being deleted (withdrawn from the edit tasks) is gone for the callers.
    if (object == nullptr || object->IsWithdrawnFromEditTasks() || object->GetContext() != this)
        return nullptr;
    return boost::intrusive_ptr<Object>(object);
}
} // namespace Calliven
