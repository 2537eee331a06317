// Stopping a worker thread that fetches or reads outside data: asked to stop, each such
// worker ends its blocking step (connecting, reading, parsing) promptly, so the thread is
// waited for without a time limit and never killed. A killed thread can leave a lock held, a
// file half written or memory in use.
#pragma once

#include <juce_core/juce_core.h>

namespace Calliven::Common
{
/** Asks thread to stop and waits until it has ended, however long that takes. The request is
    repeated every 100 ms while the thread runs, so a wake-up that reached the thread just
    before it started to wait is sent again. Any thread but thread itself. */
void StopThreadAndWait(juce::Thread& thread);
} // namespace Calliven::Common
