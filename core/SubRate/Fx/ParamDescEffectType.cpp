// The "Effect Type" descriptor over the effect algorithm registry.
#include "SubRate/Fx/ParamDescEffectType.h"

#include "SubRate/Fx/EffectAlgorithmManager.h"

namespace Calliven
{
namespace
{
/** The index a value names: a value that is not an integer counts as 0. */
int EffectTypeIndexOf(const ParameterValue& value)
{
    return value.GetType() == ParameterValue::Int32Type ? value.GetInt() : 0;
}

// Does not look at mHidden, so a hidden algorithm still gets its name and UUID. The result is null
// for an index outside the registry or while the manager is being constructed.
const EffectAlgorithmBase* EffectTypeAlgorithmAt(int index)
{
    const EffectAlgorithmManager* manager = EffectAlgorithmManager::GetInstance();
    const EffectAlgorithmManager::EffectAlgorithmInfo* info =
        manager != nullptr ? manager->GetEffectAlgorithmInfo(index) : nullptr;
    return info != nullptr ? info->mAlgorithm.get() : nullptr;
}
} // namespace

// Objects in one file are initialised in order of definition, so the converter exists before the
// descriptor below receives its address.
const ParameterDescriptorEffectType::StorageConverter ParameterDescriptorEffectType::sStorageConverter;

ParameterDescriptorEffectType ParamDescEffectType("Effect Type");

ParameterDescriptorEffectType::ParameterDescriptorEffectType(const char* name)
    : IntParameterDescriptor(name, nullptr, &sStorageConverter)
{
}

int ParameterDescriptorEffectType::GetMaxValue() const
{
    // Read from the registry on each call, so the range grows with registrations: three algorithms
    // give a maximum of 2.
    const EffectAlgorithmManager* manager = EffectAlgorithmManager::GetInstance();
    return manager != nullptr ? manager->GetNumEffectAlgorithms() - 1 : 0;
}

bool ParameterDescriptorEffectType::IsValidValue(const ParameterValue& value) const
{
    // The check runs on the integer form, so a value of another type is judged as index 0.
    ParameterValue index(EffectTypeIndexOf(value));
    if (!IntParameterDescriptor::IsValidValue(index))
        return false;
    const EffectAlgorithmManager* manager = EffectAlgorithmManager::GetInstance();
    const EffectAlgorithmManager::EffectAlgorithmInfo* info =
        manager != nullptr ? manager->GetEffectAlgorithmInfo(index.GetInt()) : nullptr;
    // The range alone is not enough: a hidden algorithm has an index within it but must be
    // refused.
    return info != nullptr && !info->mHidden;
}

std::string ParameterDescriptorEffectType::ConvertValueToText(const ParameterValue& value) const
{
    const EffectAlgorithmBase* algorithm = EffectTypeAlgorithmAt(EffectTypeIndexOf(value));
    return algorithm != nullptr ? algorithm->GetEffectAlgorithmName() : std::string();
}

ParameterValue ParameterDescriptorEffectType::StorageConverter::ConvertValueToStorage(
    const ParameterDescriptor& /*descriptor*/, const ParameterValue& value) const
{
    // Storage holds the UUID, not the index, because the index depends on registration order and
    // could name another algorithm in the next run.
    const EffectAlgorithmBase* algorithm = EffectTypeAlgorithmAt(EffectTypeIndexOf(value));
    return ParameterValue(algorithm != nullptr ? static_cast<Poco::UUID>(algorithm->GetEffectAlgorithmUuid())
                                               : Poco::UUID::null());
}

ParameterValue ParameterDescriptorEffectType::StorageConverter::ConvertValueFromStorage(
    const ParameterDescriptor& /*descriptor*/, const ParameterValue& stored) const
{
    const EffectAlgorithmManager* manager = EffectAlgorithmManager::GetInstance();
    if (manager == nullptr)
        return ParameterValue(0);
    // GetEffectAlgorithm answers entry 0 for an unknown UUID, so the result can be used without a
    // null check, and a stored effect that is not registered loads as index 0, "Off". Hidden
    // algorithms are not filtered here; IsValidValue does that.
    return ParameterValue(manager->GetEffectAlgorithm(stored.ToUuid())->GetEffectAlgorithmIndex());
}
} // namespace Calliven
