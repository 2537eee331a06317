// Progress items: read-only percentage parameters of the object tree that report how far one
// long operation (a file copy, a sample preload) has come. Observers of objects see progress
// as ordinary value changes. A global item also hangs itself under the engine context's
// progress object while it lives, so every running operation shows in one place.
#pragma once

#include "Parameter/ParameterBase.h"
#include "Parameter/ParameterValue.h"

#include <atomic>

namespace Calliven
{
class Context;

class ProgressItem : public ReadOnlyIntParameter
{
public:
    /** An item named name (copied) with the given total; current progress and value 0, with
        the percent descriptor, enabled. */
    ProgressItem(const char* name, int total);

    /** Sets the current progress; the value becomes trunc(current * 100 / total), clamped to
        0-100 (0 while the total is 0 or less). Takes the shared lock of GetContext() (re-entered
        when the caller holds it); an item without a context updates without a lock. Any
        thread. */
    void SetCurrentProgressValue(int value);
    /** As SetCurrentProgressValue(current + delta). */
    void IncrementCurrentProgressValue(int delta);

    int GetMaxProgressValue() const { return mMaxProgressValue; }
    int GetCurrentProgressValue() const { return mCurrentProgressValue.load(); }

    /** The percent descriptor of every progress item: 0 to 100, not modulatable. */
    static const ParameterDescriptor& GetPercentDescriptor();

private:
    void UpdateLocked(int newCurrent);

    const int mMaxProgressValue;
    std::atomic<int> mCurrentProgressValue{0};
};

class GlobalProgressItem : public ProgressItem
{
public:
    /** As ProgressItem; when sEnable is set and the context is not null, the item appends
        itself as the last child of the context's progress object. Create it under the
        context's lock. Destroying it (also under the lock) takes it out again. */
    GlobalProgressItem(Context* context, const char* name, int total);

    /** Whether new global items attach themselves (true at start). */
    static std::atomic<bool> sEnable;
};
} // namespace Calliven
