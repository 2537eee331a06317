// The "Patch Voice Type" descriptor over the voice model registry.
#include "SubRate/VoiceModels/ParameterDescriptorPatchVoiceType.h"

#include "SubRate/VoiceModels/VoiceModelManager.h"

namespace Calliven
{
namespace
{
/** The model a value names: a value that is not an integer counts as index 0. */
const VoiceModelBase* PatchVoiceTypeModelOf(const ParameterValue& value)
{
    const VoiceModelManager* manager = VoiceModelManager::GetInstance();
    if (manager == nullptr)
        return nullptr;
    // The index is passed on without a range check here, so callers test the returned model for
    // null.
    return manager->GetVoiceModelAt(value.GetType() == ParameterValue::Int32Type ? value.GetInt() : 0);
}
} // namespace

const ParameterDescriptorPatchVoiceType::StorageConverter ParameterDescriptorPatchVoiceType::sStorageConverter;

// Defined after sStorageConverter in the same file, so the converter whose address the constructor
// passes on is built first and destroyed last.
ParameterDescriptorPatchVoiceType sParamDescPatchVoiceType("Patch Voice Type");

ParameterDescriptorPatchVoiceType::ParameterDescriptorPatchVoiceType(const char* name)
    : IntParameterDescriptor(name, nullptr, &sStorageConverter)
{
}

// The limit is computed from the registry on each call, so it follows the number of models: with 5
// models the highest index is 4. Without a manager it is 0.
int ParameterDescriptorPatchVoiceType::GetMaxValue() const
{
    const VoiceModelManager* manager = VoiceModelManager::GetInstance();
    return manager != nullptr ? manager->GetNumVoiceModels() - 1 : 0;
}

std::string ParameterDescriptorPatchVoiceType::ConvertValueToText(const ParameterValue& value) const
{
    const VoiceModelBase* model = PatchVoiceTypeModelOf(value);
    return model != nullptr ? model->GetVoiceModelName() : std::string();
}

ParameterValue ParameterDescriptorPatchVoiceType::ConvertTextToValue(const std::string& text) const
{
    const VoiceModelManager* manager = VoiceModelManager::GetInstance();
    return ParameterValue(manager != nullptr ? manager->GetVoiceModelIndex(text) : 0);
}

// Storage holds the model's UUID instead of its index, so a stored value does not depend on the
// order of the registry. When no model is found, the null UUID is stored.
ParameterValue ParameterDescriptorPatchVoiceType::StorageConverter::ConvertValueToStorage(
    const ParameterDescriptor& /*descriptor*/, const ParameterValue& value) const
{
    const VoiceModelBase* model = PatchVoiceTypeModelOf(value);
    return ParameterValue(model != nullptr ? static_cast<Poco::UUID>(model->GetVoiceModelUuid()) : Poco::UUID::null());
}

ParameterValue ParameterDescriptorPatchVoiceType::StorageConverter::ConvertValueFromStorage(
    const ParameterDescriptor& /*descriptor*/, const ParameterValue& stored) const
{
    const VoiceModelManager* manager = VoiceModelManager::GetInstance();
    if (manager == nullptr)
        return ParameterValue(0);
    // The index is the one the model reports now: a model stored while at index 3 and since moved
    // to 5 is recalled as 5.
    return ParameterValue(manager->GetVoiceModel(stored.ToUuid())->GetVoiceModelIndex());
}
} // namespace Calliven
