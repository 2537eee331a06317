// The voice model registry and its singleton.
#include "SubRate/VoiceModels/VoiceModelManager.h"

#include "SubRate/VoiceModels/VoiceModelOff.h"
#include "Threading/SingletonHolder.h"

#include <algorithm>

namespace Calliven
{
namespace
{
// Keeps the voice models in registration order, so that a model's index is its position in the
// list. The constructor puts VoiceModelOff at index 0, and lookups by name or UUID fall back to
// it.
SingletonHolder<VoiceModelManager> sVoiceModelManagerHolder;
} // namespace

VoiceModelManager* VoiceModelManager::GetInstance()
{
    return sVoiceModelManagerHolder.GetOrCreate([] { return new VoiceModelManager(); });
}

// Registering here, before any caller has the instance, keeps the list from being empty, which
// GetVoiceModel's front() relies on.
VoiceModelManager::VoiceModelManager()
{
    RegisterNewVoiceModel(std::make_unique<VoiceModelOff>());
}

VoiceModelManager::~VoiceModelManager()
{
    sVoiceModelManagerHolder.Forget(this);
    // Pops from the back because a vector's own destruction order is unspecified.
    while (!mModels.empty())
        mModels.pop_back(); // the last registered first
    mTags.clear();
}

void VoiceModelManager::RegisterNewVoiceModel(std::unique_ptr<VoiceModelBase> model)
{
    if (!model)
        return;
    // Read before the push_back below, so the count equals the position the model will take.
    model->mIndex = GetNumVoiceModels();
    mTags.emplace_back(model->GetVoiceModelTag());
    const VoiceObjectSizes voiceSizes = model->GetVoiceObjectSizes();
    // Each maximum is taken separately: {64, 16, 8} and {32, 48, 8} give {64, 48, 8}, so one
    // reservation fits every model.
    for (int i = 0; i < 3; ++i)
        mMaxVoiceObjectSizes.mSizes[i] = std::max(mMaxVoiceObjectSizes.mSizes[i], voiceSizes.mSizes[i]);
    const PatchObjectSizes patchSizes = model->GetPatchObjectSizes();
    for (int i = 0; i < 2; ++i)
        mMaxPatchObjectSizes.mSizes[i] = std::max(mMaxPatchObjectSizes.mSizes[i], patchSizes.mSizes[i]);
    mModels.push_back(std::move(model));
}

int VoiceModelManager::GetVoiceModelIndex(const std::string& name) const
{
    // Starts at 1 since index 0 is also the result for an unknown name.
    for (std::size_t i = 1; i < mModels.size(); ++i)
        if (name == mModels[i]->GetVoiceModelName())
            return static_cast<int>(i);
    return 0;
}

const VoiceModelBase* VoiceModelManager::GetVoiceModel(const Poco::UUID& uuid) const
{
    for (const std::unique_ptr<VoiceModelBase>& model : mModels)
        if (static_cast<Poco::UUID>(model->GetVoiceModelUuid()) == uuid)
            return model.get();
    return mModels.front().get();
}

const VoiceModelBase* VoiceModelManager::GetVoiceModelAt(int index) const
{
    // Unlike the UUID lookup, a bad index gives null, so callers must check.
    if (index < 0 || index >= GetNumVoiceModels())
        return nullptr;
    return mModels[static_cast<std::size_t>(index)].get();
}
} // namespace Calliven
