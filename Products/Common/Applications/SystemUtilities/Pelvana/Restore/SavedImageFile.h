// Restore images on disk: the file a downloaded image is saved as, writing it so that a failed
// or stopped save is reported and never leaves a file behind (nor a half-written file in place
// of an earlier one), and reading a previously saved image after checking that it is a regular
// file small enough to be an image. The file name comes from the image's remote address, which
// is outside input, so it is reduced to one plain name inside the chosen folder. Reads and
// writes report progress and poll a stop request, so they run on a worker thread.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace Calliven::Common
{
class SavedImageFile
{
  public:
    /** Largest image read or downloaded: one of 4 GiB or more needs the zip64 format, which
        the image reader refuses, so no more is read into memory. */
    static constexpr juce::int64 kMaxImageBytes = (juce::int64(1) << 32) - 1;

    /** How a read or a write ended. */
    enum class Outcome
    {
        Done,
        Stopped,         // the stop request was seen; nothing was kept
        Missing,         // no file at the path (or an empty path)
        NotARegularFile, // a folder, named pipe, device or socket
        TooLarge,        // more than kMaxImageBytes
        OutOfMemory,
        Failed, // opening, reading, writing, flushing or replacing failed
    };

    /** Called with the bytes done and the total; on the reading or writing thread. */
    using ProgressHook = std::function<void(juce::int64 done, juce::int64 total)>;
    /** Polled between pieces; true ends the read or write with Outcome::Stopped. */
    using StopHook = std::function<bool()>;

    /** The file name an address saves under: the address without its query ("?...") and
        fragment ("#..."), then the part after its last "/" (the whole rest when it has none).
        May be empty, "." or ".."; GetSaveTarget refuses those. */
    static juce::String GetFileNameForAddress(const juce::String& address);

    /** The file in folder that address saves to, or juce::File() when there is none: the name
        is empty, "." or "..", or the resulting file would not lie directly inside folder. */
    static juce::File GetSaveTarget(const juce::File& folder, const juce::String& address);

    /** Writes size bytes at data to target in pieces of at most 1 MiB, replacing a file of that
        name. The bytes go to a hidden file beside target, are flushed to the disk, and only then
        replace target. Done on success; Stopped when stop answered true before the
        replacement; Failed when target is empty or any write, the flush or the replacement
        fails. On anything but Done the hidden file is removed and an earlier file of that name
        is left as it was. Any thread. */
    static Outcome Write(const juce::File& target, const void* data, size_t size,
                         const ProgressHook& progress = {}, const StopHook& stop = {});

    /** What reading file would meet before any byte is read, from the file's status alone:
        Done for a regular file of at most kMaxImageBytes, else Missing, NotARegularFile or
        TooLarge. Quick; any thread (the message thread refuses a file at once with it). */
    static Outcome Check(const juce::File& file);

    /** Reads file whole into destination (previous content dropped) in pieces of at most
        1 MiB. The opened file is checked first as Check does (a named pipe is opened without
        waiting for a writer), so a refused file costs no memory. Done; Stopped when stop
        answered true; Missing, NotARegularFile, TooLarge; OutOfMemory; Failed when it cannot
        be opened or fewer bytes than its size could be read. destination is empty on anything
        but Done. Any thread. */
    static Outcome Read(const juce::File& file, juce::MemoryBlock& destination,
                        const ProgressHook& progress = {}, const StopHook& stop = {});
};
} // namespace Calliven::Common
