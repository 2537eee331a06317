// Calliven::VoiceModelManager: the process-wide registry of voice models.
//
// Entry 0 is always "Off", registered by the constructor; a model's index is its place in
// registration order and never changes. The manager also keeps every model's tag and the
// largest voice and patch object sizes over all models, from which the engine sizes the
// memory it constructs those objects in. Lookups by an unknown name or UUID answer Off.
// Created on first use (any thread; two threads asking at once get the same instance) and
// deleted by DeletedAtShutdown::DeleteAllInstances, the last registered model first.
//
// Threads: registration happens before patches are created (at start-up); lookups read
// without a lock on any thread once registration is over.
#pragma once

#include "DeletedAtShutdown.h"
#include "SubRate/VoiceModels/VoiceModelBase.h"

#include <Poco/UUID.h>

#include <memory>
#include <string>
#include <vector>

namespace Calliven
{
class VoiceModelManager : public DeletedAtShutdown
{
public:
    /** The manager, created with Off on first use. Null only when asked from inside its own
        construction. */
    static VoiceModelManager* GetInstance();

    ~VoiceModelManager() override;

    /** Gives the model the next index, keeps its tag, raises each stored maximum size that
        is smaller than the model's, and appends it. A null model is ignored. */
    void RegisterNewVoiceModel(std::unique_ptr<VoiceModelBase> model);

    /** The index of the first model after Off with exactly this name; 0 when none has it. */
    int GetVoiceModelIndex(const std::string& name) const;
    /** The first model with this UUID; Off when none has it. */
    const VoiceModelBase* GetVoiceModel(const Poco::UUID& uuid) const;
    /** The model at an index, or null outside 0..GetNumVoiceModels() - 1. */
    const VoiceModelBase* GetVoiceModelAt(int index) const;
    int GetNumVoiceModels() const { return static_cast<int>(mModels.size()); }
    const std::vector<std::string>& GetVoiceModelTags() const { return mTags; }
    const VoiceObjectSizes& GetMaxVoiceObjectSizes() const { return mMaxVoiceObjectSizes; }
    const PatchObjectSizes& GetMaxPatchObjectSizes() const { return mMaxPatchObjectSizes; }

private:
    VoiceModelManager();

    std::vector<std::unique_ptr<VoiceModelBase>> mModels;
    std::vector<std::string> mTags;
    VoiceObjectSizes mMaxVoiceObjectSizes;
    PatchObjectSizes mMaxPatchObjectSizes;
};
} // namespace Calliven
