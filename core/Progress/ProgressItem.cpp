// Progress items: the percentage is recomputed on every update under the engine context's
// shared recursive lock, so worker threads and holders of that lock take turns.
#include "Progress/ProgressItem.h"

#include "Engine/Context.h"
#include "Parameter/Descriptors/LevelParameterDescriptors.h"

#include <algorithm>
#include <climits>
#include <mutex>

namespace Calliven
{
std::atomic<bool> GlobalProgressItem::sEnable{true};

const ParameterDescriptor& ProgressItem::GetPercentDescriptor()
{
    return PercentParameterDescriptor::UnsignedNonModulatableInstance;
}

ProgressItem::ProgressItem(const char* name, int total)
    : ReadOnlyIntParameter(name, &GetPercentDescriptor(), 0), mMaxProgressValue(total)
{
    InitializeValue(name, &GetPercentDescriptor(), ParameterValue(0), Enabled);
}

void ProgressItem::SetCurrentProgressValue(int value)
{
    Context* context = GetContext();
    if (context == nullptr)
    {
        UpdateLocked(value);
        return;
    }
    std::lock_guard<SharedRecursiveMutex> lock(context->GetLock());
    UpdateLocked(value);
}

void ProgressItem::IncrementCurrentProgressValue(int delta)
{
    Context* context = GetContext();
    std::unique_lock<SharedRecursiveMutex> lock;
    if (context != nullptr)
        lock = std::unique_lock<SharedRecursiveMutex>(context->GetLock());
    // Read under the lock, so that concurrent increments add up.
    const long long sum = static_cast<long long>(mCurrentProgressValue.load()) + delta;
    UpdateLocked(static_cast<int>(std::min<long long>(std::max<long long>(sum, INT32_MIN), INT32_MAX)));
}

void ProgressItem::UpdateLocked(int newCurrent)
{
    mCurrentProgressValue.store(newCurrent);
    float percent = 0.0f;
    if (mMaxProgressValue > 0)
        percent = static_cast<float>(newCurrent) * 100.0f / static_cast<float>(mMaxProgressValue);
    // Clamp before converting, so that huge progress never overflows the integer.
    percent = std::min(std::max(percent, 0.0f), 100.0f);
    SetValue(ParameterValue(static_cast<int>(percent)), InternalImmediate);
}

GlobalProgressItem::GlobalProgressItem(Context* context, const char* name, int total) : ProgressItem(name, total)
{
    if (sEnable.load() && context != nullptr && context->GetProgressObject() != nullptr)
        context->GetProgressObject()->AddChildObject(this);
}
} // namespace Calliven
