// Saving and loading restore images; see SavedImageFile.h.
#include "Restore/SavedImageFile.h"

#include <new>

namespace Calliven::Common
{
juce::String SavedImageFile::GetFileNameForAddress(const juce::String& address)
{
    const int queryStart = address.indexOfAnyOf("?#");
    const auto path = queryStart < 0 ? address : address.substring(0, queryStart);
    return path.fromLastOccurrenceOf("/", false, false);
}

juce::File SavedImageFile::GetSaveTarget(const juce::File& folder, const juce::String& address)
{
    const auto name = GetFileNameForAddress(address);
    if (name.isEmpty() || name == "." || name == ".." || folder == juce::File())
        return {};

    // The framework reads names starting with "~" as home-relative paths, so the name is
    // checked by where the file ends up, not only by its text.
    const auto target = folder.getChildFile(name);
    if (target.getParentDirectory() != folder || target.getFileName() != name)
        return {};
    return target;
}

bool SavedImageFile::Write(const juce::File& target, const void* data, size_t size)
{
    if (target == juce::File())
        return false;

    juce::TemporaryFile temporary(target, juce::TemporaryFile::useHiddenFile);
    {
        juce::FileOutputStream out(temporary.getFile(), 16384);
        if (out.failedToOpen())
            return false;

        const auto* bytes = static_cast<const char*>(data);
        size_t written = 0;
        while (written < size)
        {
            const size_t piece = juce::jmin(size - written, size_t(1) << 30);
            if (!out.write(bytes + written, piece))
                return false;
            written += piece;
        }

        // flush() writes the buffered bytes and syncs the file; a full or failing disk shows here.
        out.flush();
        if (out.getStatus().failed())
            return false;
    }
    return temporary.overwriteTargetFileWithTemporary();
}

bool SavedImageFile::Read(const juce::File& file, juce::MemoryBlock& destination)
{
    destination.reset();
    if (file == juce::File() || !file.existsAsFile())
        return false;

    juce::FileInputStream in(file);
    if (!in.openedOk())
        return false;

    const auto total = in.getTotalLength();
    if (total < 0)
        return false;

    try
    {
        destination.setSize(size_t(total), false);
    }
    catch (const std::bad_alloc&)
    {
        destination.reset();
        return false;
    }

    auto* bytes = static_cast<char*>(destination.getData());
    juce::int64 done = 0;
    while (done < total)
    {
        const int piece = int(juce::jmin(total - done, juce::int64(1) << 24));
        const int got = in.read(bytes + done, piece);
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}
} // namespace Calliven::Common
