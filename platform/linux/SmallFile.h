// Reading a small file the program keeps for itself (its settings) without trusting what lies
// at the path, and moving such a file aside when it cannot be used.
//
// Whatever is at the path may be a named pipe (an open would wait for a writer), a folder, a
// device, a file far larger than the program ever writes, or one it may not read. The reader
// opens only regular files, reads at most a limit, and says in a small closed set what it found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Calliven::Platform
{
enum class SmallFileStatus
{
    Read,           // a regular file of at most the limit, read whole
    Missing,        // nothing at the path (or a link that leads nowhere)
    NotRegularFile, // a folder, a named pipe, a device or a socket; never opened
    TooLarge,       // a regular file over the limit; not read
    Unreadable      // it could not be opened or read (permissions, a loop of links, an I/O error)
};

struct SmallFileContents
{
    SmallFileStatus status = SmallFileStatus::Missing;
    /** The whole file when status is Read. */
    std::string bytes;
    /** NotRegularFile: what it is ("a folder", "a named pipe", ...); Unreadable: the system's
        reason. Empty otherwise. */
    std::string detail;
    /** TooLarge: the file's size in bytes. */
    uint64_t size = 0;
};

/** Reads the regular file at path if it holds at most maxBytes; never opens anything else and
    never waits for a writer. Any thread. */
SmallFileContents ReadSmallRegularFile(const std::string& path, size_t maxBytes);

/** Renames whatever is at path (file, folder, pipe, link) to path + suffix in the same folder,
    or to path + suffix + "-2", "-3", ... when that name is taken; never replaces anything.
    Returns the new path, or an empty string with the system's reason in *reason. Any thread. */
std::string MoveAside(const std::string& path, const std::string& suffix, std::string* reason);
} // namespace Calliven::Platform
