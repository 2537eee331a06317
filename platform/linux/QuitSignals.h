// The signals with which a session or a user asks a desktop program to end (SIGTERM at logout
// and shutdown, SIGHUP when the terminal or session goes, SIGINT for Ctrl+C) turned into a
// readable descriptor, so that the program's event loop handles them as a quit request like
// any other instead of being ended in the middle of its work.
#pragma once

namespace Calliven::Platform
{
/** Catches SIGTERM, SIGHUP and SIGINT from now on (replacing any earlier handler, also on a
    later call; a signal ignored at the call, as under nohup, stays ignored) and returns a
    descriptor that becomes readable once such a signal has arrived; TakeQuitSignals empties it.
    The same descriptor for every call; it stays open for the rest of the process, and the
    signals stay caught until StopCatchingQuitSignals. -1 when the descriptor could not be
    made (nothing is caught then). Any thread; the handler only writes
    one byte, never blocking. */
int CatchQuitSignals();

/** From now on the caught signals among SIGTERM, SIGHUP and SIGINT end the process again,
    as by default (an ignored one stays ignored); the descriptor stays open and
    CatchQuitSignals may catch them again. Any thread. */
void StopCatchingQuitSignals();

/** Empties the descriptor of CatchQuitSignals without waiting; returns how many signals had
    arrived since the last call (0 when none, or before CatchQuitSignals). Any thread. */
int TakeQuitSignals();
} // namespace Calliven::Platform
