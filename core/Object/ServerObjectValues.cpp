// Calliven::ServerObject: smoothing of internal value changes, the smoother's hooks, and the
// saved default settings of storable objects.

#include "Object/ServerObject.h"

#include "Engine/Context.h"
#include "Engine/ParameterSmoother.h"
#include "File/FileSystem.h"
#include "Parameter/IntParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/ParameterDescriptor.h"
#include "ProductBase/ProductBase.h"
#include "Storage/CodedStream.h"
#include "Storage/DefaultsManager.h"

#include <cstdint>
#include <string>

namespace Calliven
{
// Each refusal returns false before PreSetValue, so a caller that gets false has had no change
// announced and still has the value to store itself. On true the value has not necessarily arrived
// yet: the smoother moves towards it through SetInterimValueFromSmoother.
bool ServerObject::StartSmoothingValue(ParameterValue& value)
{
    ProductBase* product = ProductBase::sInstance;
    if (product == nullptr || !product->IsParameterSmoothingEnabled())
        return false;
    if (!GetParameterDescriptor()->ShouldSmooth() || !IsSynthesisParameter() || !IsSounding())
        return false;
    Context* context = GetContext();
    ParameterSmoother* smoother = context != nullptr ? context->GetParameterSmoother() : nullptr;
    if (smoother == nullptr)
        return false;
    // Opens the change on the calling thread, ahead of the hand-over to the smoother. The closing
    // PostSetValue comes from NotifySmootherReachedTargetValue, so the two must stay paired across
    // these methods.
    PreSetValue(value);
    const int target = value.GetType() == ParameterValue::Int32Type ? value.GetInt() : 0;
    // The call waits for the task, or runs it at once, so the object and the smoother need only
    // outlive this line for the captured pointers to hold.
    RunOnSubrateThread([this, smoother, target] { smoother->StartValueSmoother(this, target, Internal); });
    return true;
}

// Goes straight to SetParameterValueInternal, which is empty in ServerObject: a smoothed class has
// to override it for the steps to be stored.
void ServerObject::SetInterimValueFromSmoother(int value)
{
    SetParameterValueInternal(ParameterValue(value));
}

void ServerObject::NotifySmootherReachedTargetValue(ChangeType changeType)
{
    PostSetValue(changeType);
}

void ServerObject::CancelSmoothersForDescendants(Context* context, bool applyTarget) const
{
    if (context == nullptr)
        return;
    ParameterSmoother* smoother = context->GetParameterSmoother();
    // Leaving early when nothing is being smoothed spares the caller the wait for a gap between
    // ticks.
    if (smoother == nullptr || smoother->GetNumActiveSmoothers() == 0)
        return;
    context->GetSubrateTransactionFifo()->AddTransactionAndWaitBetweenTicks(
        [this, smoother, applyTarget] { smoother->CancelSmoothersForDescendants(this, applyTarget); });
}

// Unlike CancelSmoothersForDescendants, this covers the object itself too and repeats until the
// smoother reports that it got through.
void ServerObject::CancelSmoothingOfSubtree() const
{
    Context* context = GetContext();
    ParameterSmoother* smoother = context != nullptr ? context->GetParameterSmoother() : nullptr;
    if (smoother == nullptr)
        return;
    // Until every slot could be looked at: another thread's hold on the object map ends
    // within a tick or so. The tries are bounded, for a caller that holds the map itself.
    bool done = false;
    // Each round waits for its task, which is why done can be captured by reference. If the third
    // task returns true, the loop ends after three rounds; it also ends once no smoother is
    // active.
    for (int attempt = 0; attempt < 50 && !done && smoother->GetNumActiveSmoothers() > 0; ++attempt)
        context->GetSubrateTransactionFifo()->AddTransactionAndWaitBetweenTicks(
            [this, smoother, &done] { done = smoother->CancelSmoothersOfSubtree(this); });
}

bool ServerObject::HasDefaultSettings() const
{
    return DefaultsManager::GetInstance()->HasDefaults(GetStorageTypeName());
}

// Works in the order build, measure, write, load. A failure in the first two steps leaves the
// existing file untouched.
bool ServerObject::WriteAsDefaults() const
{
    if (!IsStorable())
        return false;
    const std::string typeName = GetStorageTypeName();
    const std::string path =
        FileSystem::GetInstance()
            ->GetDefaultsFilePathForType(DefaultsManager::UserDefaultsDirectoryName, typeName)
            .toString();
    // The image is made first: one the defaults manager would not load (or with an item no
    // reader takes) never replaces the file there, which would be gone at the next start.
    std::string image;
    {
        // The stream writes into image through the pointer, so it must be closed before the size
        // is read below.
        CodedStreamOutput output;
        output.Open(&image);
        WriteHeader(output, nullptr);
        WriteToCodedStream(output);
        WriteExtraPayloadsToCodedStream(output);
        if (!output.Close())
        {
            SetLastWriteError(output.GetError().empty() ? std::string("the defaults image cannot be made")
                                                        : output.GetError());
            return false;
        }
    }
    // The limit itself is allowed: an image of exactly kMaxDefaultsFileBytes passes, one byte more
    // is refused.
    if (static_cast<std::int64_t>(image.size()) > DefaultsManager::kMaxDefaultsFileBytes)
    {
        SetLastWriteError("a defaults file of " + std::to_string(image.size()) + " bytes, more than the " +
                          std::to_string(DefaultsManager::kMaxDefaultsFileBytes) + " a defaults file may have");
        return false;
    }
    // Writes the bytes already measured instead of serialising again, so the file matches the
    // image that was checked.
    if (!WriteFileReplacing(path, true, [&image](CodedStreamOutput& output) {
            output.WriteRaw(image.data(), static_cast<int>(image.size()));
            return true;
        }))
        return false;
    // By now the new file is in place, so false from here does not mean the old defaults are still
    // on disk. The read error is passed on as a write error because callers look there.
    if (!DefaultsManager::GetInstance()->LoadDefaultsFromFilePath(typeName, path))
    {
        SetLastWriteError("the defaults file written cannot be loaded: " + GetLastReadError());
        return false;
    }
    return true;
}

bool ServerObject::DoRecallDefaultSettings()
{
    if (!IsStorable())
        return false;
    const std::string* image = DefaultsManager::GetInstance()->GetDefaultsImage(GetStorageTypeName());
    if (image == nullptr)
        return false;
    // A copy: the recall may replace the image held for the type.
    const std::string copy = *image;
    return ReadFromFileBuffer(copy, nullptr);
}
// Modulations count only when the child is a modulatable integer parameter and its descriptor is
// an integer one. If either cast fails, data and lane go unused and the plain value is converted.
float ServerObject::GetChildValueWithModulationsAsControlPosition(const Object* child, const ModulationSourceData* data,
                                                                 int lane) const
{
    if (child == nullptr)
        return 0.0f;
    const ParameterDescriptor* descriptor = child->GetParameterDescriptor();
    if (descriptor == nullptr)
        return 0.0f;
    const auto* parameter = dynamic_cast<const ModulatableIntParameterBase*>(child);
    const auto* intDescriptor = dynamic_cast<const IntParameterDescriptor*>(descriptor);
    if (parameter != nullptr && intDescriptor != nullptr)
        return intDescriptor->GetValueWithModulationsAsControlPosition(*parameter, data, lane);
    return descriptor->TransformValueToControlPosition(child->GetValue());
}
} // namespace Calliven
