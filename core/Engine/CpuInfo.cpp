// The processor information singleton.
#include "Engine/CpuInfo.h"

#include <mutex>

namespace Calliven
{
namespace
{
std::atomic<CpuInfo*> sInstance{nullptr};
std::recursive_mutex sCreationMutex; // recursive: a re-entry during creation must see sCreating
bool sCreating = false;
} // namespace

CpuInfo::~CpuInfo()
{
    CpuInfo* self = this;
    sInstance.compare_exchange_strong(self, nullptr);
}

CpuInfo* CpuInfo::GetInstance()
{
    if (CpuInfo* existing = sInstance.load(std::memory_order_acquire))
        return existing;
    std::lock_guard<std::recursive_mutex> creation(sCreationMutex);
    if (CpuInfo* existing = sInstance.load(std::memory_order_acquire))
        return existing;
    if (sCreating)
        return nullptr;
    sCreating = true;
    CpuInfo* created = nullptr;
    try
    {
        created = new CpuInfo();
    }
    catch (...)
    {
        sCreating = false;
        throw;
    }
    sCreating = false;
    sInstance.store(created, std::memory_order_release);
    return created;
}
} // namespace Calliven
