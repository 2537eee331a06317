// The check the settings file passes before the framework reads it. The file is the program's
// own, but what lies at its path is not guaranteed: a file cut short or filled by another
// program, a folder, a named pipe. The framework's reader trusts it (its XML parser recurses
// once per nesting level and reads any size; a pipe blocks the start), so the file is first
// read within a size limit and parsed by the bounded reader of outside XML; anything it
// refuses is moved aside, kept beside the new settings, and the user is told.
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace Calliven::Common
{
/** Largest settings file read: the program writes a few hundred bytes; a megabyte leaves room
    for any value a user keeps there. */
inline constexpr size_t kMaxUserSettingsBytes = size_t(1) << 20;

/** Most values (elements under the root) of a settings file: the program keeps a handful, and
    the framework's time to read and write them grows with their square. */
inline constexpr size_t kMaxUserSettingsValues = 1024;

/** Deepest element of a settings file: the root is 0, each value 1; a value that is itself
    XML adds its own levels. */
inline constexpr int kMaxUserSettingsDepth = 32;

struct UserSettingsCheck
{
    enum class Verdict
    {
        Absent,     // no file yet: the settings start from their defaults
        Sound,      // a settings file the framework may read
        MovedAside, // damaged; moved to movedTo, the settings start from their defaults
        Unusable    // damaged and could not be moved: defaults, and nothing is saved this run
    };

    Verdict verdict = Verdict::Absent;
    /** What was wrong with the file ("it is a folder"); empty for Absent and Sound. */
    juce::String problem;
    /** Where the damaged file now lies (MovedAside). */
    juce::File movedTo;
    /** Why it could not be moved (Unusable). */
    juce::String moveFailure;

    /** The message for the user about settingsFile; empty for Absent and Sound. */
    juce::String DescribeForUser(const juce::File& settingsFile) const;
};

/** Checks the settings file at file and moves a damaged one aside (to "<name>.damaged", or
    "<name>.damaged-2" and so on when that is taken). Never blocks on what lies at the path and
    reads at most kMaxUserSettingsBytes. Message thread, before the settings are opened. */
UserSettingsCheck CheckUserSettingsFile(const juce::File& file);
} // namespace Calliven::Common
