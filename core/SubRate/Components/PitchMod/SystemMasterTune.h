// The system master tune as pitch modulation reads it: one function, so that pitch code
// does not depend on where the engine keeps its preferences.
//
// Until the engine's preferences provide it, the value lives here (0 at start-up): the
// preference side calls SetSystemMasterTune, the sub-rate thread reads it; both are atomic.
#pragma once

namespace Calliven
{
class Context;

/** The master tune of the engine in semitones (stored cents x 0.01). Any thread; no lock. */
float GetSystemMasterTune(const Context* context);

/** Sets the master tune read by GetSystemMasterTune, in semitones. Any thread. */
void SetSystemMasterTune(float semitones);
} // namespace Calliven
