// Stopping a worker without a time limit; see WorkerThreadStop.h.
#include "Network/WorkerThreadStop.h"

namespace Calliven::Common
{
void StopThreadAndWait(juce::Thread& thread)
{
    thread.signalThreadShouldExit();
    while (!thread.waitForThreadToExit(100))
        thread.signalThreadShouldExit();
}
} // namespace Calliven::Common
