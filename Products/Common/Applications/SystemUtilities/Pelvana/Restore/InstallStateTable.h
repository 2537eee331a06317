// The install page's state machine as data: what the base page changes when a state is
// applied, and which state the Start button requests. The page applies these changes to
// its widgets; keeping them here lets them be checked without a window.
#pragma once

#include "InstallState.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace Calliven::Common
{
enum class WidgetChange
{
    Unchanged,
    Show,
    Hide
};

/** The base page's changes for one newly applied state (texts already translated). */
struct InstallStateChanges
{
    std::optional<juce::String> mMessage;       // new message line text
    WidgetChange mMessageLabel = WidgetChange::Unchanged;
    WidgetChange mCancelButton = WidgetChange::Unchanged;
    std::optional<juce::String> mCancelText;    // set only when it differs
    WidgetChange mStartButton = WidgetChange::Unchanged;
    std::optional<juce::String> mStartText;
    WidgetChange mProgressBar = WidgetChange::Unchanged;
    bool mResetProgress = false;                // progress value back to 0
    std::optional<bool> mBusy;                  // the context's busy flag (Undo/Redo off)
    bool mStartWorker = false;
};

/** The base page's changes when `state` becomes current. */
InstallStateChanges GetInstallStateChanges(InstallState state);

/** The state the Start button requests in `current`; none where Start does nothing. */
std::optional<InstallState> GetStartButtonRequest(InstallState current) noexcept;
} // namespace Calliven::Common
