// The system master tune as pitch modulation reads it: one function, so that pitch code does
// not depend on where the engine keeps its preferences.
#pragma once

namespace Calliven
{
class Context;

/** The master tune of the engine in semitones (the system preferences' stored cents x 0.01);
    0 without a context. Any thread: the preference is an atomic parameter value. */
float GetSystemMasterTune(const Context* context);
} // namespace Calliven
