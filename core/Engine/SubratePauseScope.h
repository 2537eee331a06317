// Which holders' sub-rate processing the calling thread has paused.
//
// SubratePauser marks the thread for as long as its task runs with a holder's processing
// paused. The sub-rate thread does not walk that holder's subtree meanwhile, so an edit made
// inside the pause may swap the subtree's child lists at once instead of waiting for a tick
// (ServerObject::ReplaceChildList). A pause held by another thread does not count here.
#pragma once

#include "Object/Object.h"

namespace Calliven
{
class SubratePauseScope
{
public:
    /** Marks the calling thread as running inside a pause of the holder, for the scope. */
    explicit SubratePauseScope(const Object* holder) : mHolder(holder), mOuter(tInnermost) { tInnermost = this; }
    ~SubratePauseScope() { tInnermost = mOuter; }
    SubratePauseScope(const SubratePauseScope&) = delete;
    SubratePauseScope& operator=(const SubratePauseScope&) = delete;

    /** Whether the calling thread runs inside a pause of the object or of one of its
        parents. Edit side. */
    static bool IsPausedOnThisThread(const Object* object)
    {
        for (const SubratePauseScope* scope = tInnermost; scope != nullptr; scope = scope->mOuter)
            for (const Object* o = object; o != nullptr; o = o->GetParentObject())
                if (o == scope->mHolder)
                    return true;
        return false;
    }

private:
    const Object* mHolder;
    const SubratePauseScope* mOuter;
    static inline thread_local const SubratePauseScope* tInnermost = nullptr;
};
} // namespace Calliven
