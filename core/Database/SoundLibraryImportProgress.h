// The progress items of the sound library's imports: each is created, advanced and deleted
// under the engine context's lock, released between steps. Without a context nothing shows.
#pragma once

#include "Engine/Context.h"
#include "Progress/ProgressItem.h"

#include <memory>
#include <mutex>
#include <string>

namespace Calliven
{
/** The context's lock, or no lock without a context. */
inline std::unique_lock<SharedRecursiveMutex> LockImportContext(Context* context)
{
    if (context == nullptr)
        return {};
    return std::unique_lock<SharedRecursiveMutex>(context->GetLock());
}

/** One item at a time: Start replaces the item shown; the last goes with this object. */
class ImportProgress
{
public:
    explicit ImportProgress(Context* context) : mContext(context) {}
    ~ImportProgress()
    {
        auto lock = LockImportContext(mContext);
        mItem.reset();
    }
    ImportProgress(const ImportProgress&) = delete;
    ImportProgress& operator=(const ImportProgress&) = delete;

    void Start(const std::string& text, int total)
    {
        if (mContext == nullptr)
            return;
        auto lock = LockImportContext(mContext);
        mItem = std::make_unique<GlobalProgressItem>(mContext, text.c_str(), total);
    }
    void Advance()
    {
        if (!mItem)
            return;
        auto lock = LockImportContext(mContext);
        mItem->IncrementCurrentProgressValue(1);
    }
    Context* GetContext() const { return mContext; }

private:
    Context* mContext;
    std::unique_ptr<GlobalProgressItem> mItem;
};
} // namespace Calliven
