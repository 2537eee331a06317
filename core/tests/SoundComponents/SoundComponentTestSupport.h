// What the sound component tests share: the test engine of the modulation tests and a
// helper that hangs an object under a parent for the life of a test body.
#pragma once

#include "RoutingTestSupport.h"

namespace Calliven::Testing
{
class ScopedChild
{
public:
    ScopedChild(ServerObject& parent, ServerObject& child) : mParent(parent), mChild(child)
    {
        mParent.AddChildObject(&mChild);
    }
    ~ScopedChild() { mParent.RemoveChildObject(mParent.GetIndexOfChildObject(&mChild), 1, false); }

    ScopedChild(const ScopedChild&) = delete;
    ScopedChild& operator=(const ScopedChild&) = delete;

private:
    ServerObject& mParent;
    ServerObject& mChild;
};
} // namespace Calliven::Testing
