// What the install worker may touch on its page, from the worker thread: the image bytes,
// the state (read) and the pending state (request), the message line and the progress bar.
// UpdaterInstallComponentBase implements it; headless runs and tests use small stand-ins.
#pragma once

#include "InstallState.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace Calliven::Common
{
class InstallPageAccess
{
public:
    virtual ~InstallPageAccess() = default;

    /** The restore image bytes and their count; valid while the worker runs. Any thread. */
    virtual const char* GetImageData() const = 0;
    virtual int64_t GetImageSize() const = 0;

    /** The state the message thread applied last. Any thread. */
    virtual InstallState GetState() const = 0;

    /** Makes `state` the pending state and asks the message thread to apply it; requests
        made before it runs are merged, the last one wins. Any thread. */
    virtual void RequestState(InstallState state) = 0;

    /** Sets the page's message line (already translated); applied on the message thread in
        the order of the calls. Any thread. */
    virtual void SetMessageText(const juce::String& text) = 0;

    /** Sets the page's progress bar (clamped to 0..1). Any thread while the page exists. */
    virtual void SetProgress(float fraction) = 0;
};
} // namespace Calliven::Common
