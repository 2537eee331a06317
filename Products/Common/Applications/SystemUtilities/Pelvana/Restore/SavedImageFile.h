// Restore images on disk: the file a downloaded image is saved as, writing it so that a failed
// save is reported and never leaves a half-written file in place of an earlier one, and
// reading a previously saved image whole. The file name comes from the image's remote
// address, which is outside input, so it is reduced to one plain name inside the chosen folder.
#pragma once

#include <juce_core/juce_core.h>

namespace Calliven::Common
{
class SavedImageFile
{
public:
    /** The file name an address saves under: the address without its query ("?...") and
        fragment ("#..."), then the part after its last "/" (the whole rest when it has none).
        May be empty, "." or ".."; GetSaveTarget refuses those. */
    static juce::String GetFileNameForAddress(const juce::String& address);

    /** The file in folder that address saves to, or juce::File() when there is none: the name
        is empty, "." or "..", or the resulting file would not lie directly inside folder. */
    static juce::File GetSaveTarget(const juce::File& folder, const juce::String& address);

    /** Writes size bytes at data to target through a 16384-byte buffer, replacing a file of
        that name. The bytes go to a hidden file beside target, are flushed to the disk, and
        only then replace target; returns false when any write, the flush or the replacement
        fails (an earlier file of that name is then left as it was). Any thread. */
    static bool Write(const juce::File& target, const void* data, size_t size);

    /** Reads file whole into destination (previous content dropped). False when the path is
        empty, the file is missing or a folder, cannot be opened, memory runs out, or fewer
        bytes than its size could be read. Any thread. */
    static bool Read(const juce::File& file, juce::MemoryBlock& destination);
};
} // namespace Calliven::Common
