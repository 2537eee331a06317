// Saving and loading restore images; see SavedImageFile.h.
#include "Restore/SavedImageFile.h"

#include "MemoryAdvice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace Calliven::Common
{
namespace
{
// Pieces small enough that a stop request is seen within milliseconds and progress moves.
constexpr size_t kPieceBytes = size_t(1) << 20;

SavedImageFile::Outcome CheckStatus(const struct stat& status)
{
    if (!S_ISREG(status.st_mode))
        return SavedImageFile::Outcome::NotARegularFile;
    if (status.st_size > SavedImageFile::kMaxImageBytes)
        return SavedImageFile::Outcome::TooLarge;
    return SavedImageFile::Outcome::Done;
}

bool ShouldStop(const SavedImageFile::StopHook& stop)
{
    return stop && stop();
}
} // namespace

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

SavedImageFile::Outcome SavedImageFile::Write(const juce::File& target, const void* data, size_t size,
                                              const ProgressHook& progress, const StopHook& stop)
{
    if (target == juce::File())
        return Outcome::Failed;

    // The temporary file's destructor removes the hidden file on every early return.
    juce::TemporaryFile temporary(target, juce::TemporaryFile::useHiddenFile);
    {
        juce::FileOutputStream out(temporary.getFile(), 16384);
        if (out.failedToOpen())
            return Outcome::Failed;

        const auto* bytes = static_cast<const char*>(data);
        size_t written = 0;
        while (written < size)
        {
            if (ShouldStop(stop))
                return Outcome::Stopped;
            const size_t piece = juce::jmin(size - written, kPieceBytes);
            if (!out.write(bytes + written, piece))
                return Outcome::Failed;
            written += piece;
            if (progress)
                progress(juce::int64(written), juce::int64(size));
        }

        // flush() writes the buffered bytes and syncs the file; a full or failing disk shows here.
        out.flush();
        if (out.getStatus().failed())
            return Outcome::Failed;
    }
    // The last point at which a stop leaves nothing behind: after it the file is in place.
    if (ShouldStop(stop))
        return Outcome::Stopped;
    return temporary.overwriteTargetFileWithTemporary() ? Outcome::Done : Outcome::Failed;
}

SavedImageFile::Outcome SavedImageFile::Check(const juce::File& file)
{
    if (file == juce::File())
        return Outcome::Missing;
    struct stat status
    {
    };
    if (::stat(file.getFullPathName().toRawUTF8(), &status) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Outcome::Missing : Outcome::Failed;
    return CheckStatus(status);
}

SavedImageFile::Outcome SavedImageFile::Read(const juce::File& file, juce::MemoryBlock& destination,
                                             const ProgressHook& progress, const StopHook& stop)
{
    destination.reset();
    if (file == juce::File())
        return Outcome::Missing;

    // Without O_NONBLOCK, opening a named pipe waits for a writer that may never come.
    const int fd = ::open(file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? Outcome::Missing : Outcome::Failed;
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // The opened file is the one checked: a file swapped in after an earlier check is caught.
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0)
        return Outcome::Failed;
    if (const auto checked = CheckStatus(status); checked != Outcome::Done)
        return checked;
    const auto total = size_t(status.st_size);

    try
    {
        destination.setSize(total, false);
    }
    catch (const std::bad_alloc&)
    {
        destination.reset();
        return Outcome::OutOfMemory;
    }
    // Most of a large read is the mapping of fresh pages, as in a download.
    Platform::AdviseLargePages(destination.getData(), total);

    auto* bytes = static_cast<char*>(destination.getData());
    size_t done = 0;
    auto result = Outcome::Done;
    while (done < total)
    {
        if (ShouldStop(stop))
        {
            result = Outcome::Stopped;
            break;
        }
        const ssize_t got = ::read(fd, bytes + done, juce::jmin(total - done, kPieceBytes));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) // the file shrank under us or the device failed
        {
            result = Outcome::Failed;
            break;
        }
        done += size_t(got);
        if (progress)
            progress(juce::int64(done), juce::int64(total));
    }
    if (result != Outcome::Done)
        destination.reset();
    return result;
}
} // namespace Calliven::Common
