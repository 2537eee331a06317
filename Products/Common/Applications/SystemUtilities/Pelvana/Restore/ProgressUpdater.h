// Receiver of a long operation's progress as a fraction of the whole.
//
// The install page's worker reports through it; the fraction reaches a progress bar that
// clamps it to 0..1 and repaints on the message thread.
#pragma once

namespace Calliven
{
class ProgressUpdater
{
public:
    virtual ~ProgressUpdater() = default;

    /** Reports the fraction done (0 to 1; values outside are clamped by the receiver).
        Called on the thread doing the work. */
    virtual void NotifyProgressChanged(float fraction) = 0;
};
} // namespace Calliven
