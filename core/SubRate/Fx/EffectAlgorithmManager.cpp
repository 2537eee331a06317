// The effect algorithm registry and its singleton.
#include "SubRate/Fx/EffectAlgorithmManager.h"

#include "SubRate/Fx/EffectBypass.h"
#include "Threading/SingletonHolder.h"

namespace Calliven
{
namespace
{
// Shared by GetInstance, which creates the manager through it, and the destructor, which withdraws
// the manager from it.
SingletonHolder<EffectAlgorithmManager> sEffectAlgorithmManagerHolder;
} // namespace

EffectAlgorithmManager* EffectAlgorithmManager::GetInstance()
{
    return sEffectAlgorithmManagerHolder.GetOrCreate([] { return new EffectAlgorithmManager(); });
}

EffectAlgorithmManager::EffectAlgorithmManager()
{
    // Has to be the first registration: it gives the bypass index 0, the entry that
    // GetEffectAlgorithm falls back to.
    RegisterNewEffectAlgorithm(std::make_unique<EffectAlgorithmBypass>(), false);
}

EffectAlgorithmManager::~EffectAlgorithmManager()
{
    sEffectAlgorithmManagerHolder.Forget(this);
    // The standard does not fix the order in which a vector destroys its elements, so the loop
    // enforces it.
    while (!mAlgorithms.empty())
        mAlgorithms.pop_back(); // the last registered first
    mTypeIndexMap.clear();
}

void EffectAlgorithmManager::RegisterNewEffectAlgorithm(std::unique_ptr<EffectAlgorithmBase> algorithm, bool hidden)
{
    if (!algorithm)
        return;
    // The size before the append is the new index: with only the bypass present, the next
    // algorithm gets 1. Index and type are handled before the move below, which empties the
    // pointer.
    const int index = static_cast<int>(mAlgorithms.size());
    algorithm->mIndex = index;
    mTypeIndexMap.emplace(algorithm->GetEffectAlgorithmType(), index); // keeps the first of a type
    mAlgorithms.push_back(EffectAlgorithmInfo{std::move(algorithm), hidden});
}

const EffectAlgorithmBase* EffectAlgorithmManager::GetEffectAlgorithm(const Poco::UUID& uuid) const
{
    for (const EffectAlgorithmInfo& info : mAlgorithms)
        if (static_cast<Poco::UUID>(info.mAlgorithm->GetEffectAlgorithmUuid()) == uuid)
            return info.mAlgorithm.get();
    // The list is not empty here, since the constructor registers the bypass.
    return mAlgorithms.front().mAlgorithm.get();
}

const EffectAlgorithmManager::EffectAlgorithmInfo* EffectAlgorithmManager::GetEffectAlgorithmInfo(int index) const
{
    if (index < 0 || index >= GetNumEffectAlgorithms())
        return nullptr;
    // This points into the vector, so a later registration may invalidate it; the algorithm object
    // itself does not move.
    return &mAlgorithms[static_cast<std::size_t>(index)];
}

int EffectAlgorithmManager::GetEffectAlgorithmIndexForType(EffectAlgorithmType type) const
{
    const auto found = mTypeIndexMap.find(type);
    return found == mTypeIndexMap.end() ? -1 : found->second;
}
} // namespace Calliven
