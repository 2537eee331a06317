// Process entry of the restore utility: JUCE's application main creates the application
// object, runs its start-up, the event loop on the main thread (the message thread) and its
// shutdown, and returns the application's exit code.
#include "Source/PelvanaApplication.h"

START_JUCE_APPLICATION(Calliven::Common::PelvanaApplication)
