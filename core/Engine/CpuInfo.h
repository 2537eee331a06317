// Calliven::CpuInfo: what the engine knows about the processor it runs on.
//
// A process-wide singleton (created on first use, deleted at shutdown) holding a
// description text and the CPU budget the CPU-usage meter scales its maximum by; the
// budget is 0 until something measures it.
#pragma once

#include "DeletedAtShutdown.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Calliven
{
class CpuInfo : public DeletedAtShutdown
{
public:
    /** Clears the instance pointer when it points to this object. */
    ~CpuInfo() override;

    /** The singleton, created on first use; null when called while it is being created. */
    static CpuInfo* GetInstance();

    /** The measured CPU budget; 0 until measured. Any thread. */
    std::int32_t GetCpuBudget() const { return mCpuBudget.load(std::memory_order_relaxed); }
    void SetCpuBudget(std::int32_t budget) { mCpuBudget.store(budget, std::memory_order_relaxed); }

    /** The processor's description; empty until filled. Set before other threads read it. */
    const std::string& GetDescription() const { return mDescription; }
    void SetDescription(std::string description) { mDescription = std::move(description); }

private:
    CpuInfo() = default;

    std::string mDescription;
    std::atomic<std::int32_t> mCpuBudget{0};
};
} // namespace Calliven
