// Volume search, writing, verification and unmount of the restore files. Entries are copied in
// 131072-byte chunks straight from the inner archive, which is read in place from the image.
#include "Restore/RestoreVolume.h"

#include "Restore/Md5Text.h"
#include "Restore/RestoreFileWriter.h"

#include "PrivilegedUnmount.h"

#include <juce_core/juce_core.h>

#include <map>
#include <memory>
#include <vector>

namespace Calliven::Common
{
namespace
{
constexpr int kMountSearchAttempts = 10;
constexpr auto kMountSearchInterval = std::chrono::seconds(2);
constexpr size_t kChunkSize = 131072;
constexpr const char* kVolumeMarker = "raspberrypi";
constexpr const char* kInnerArchiveName = "bootRestore.zip";

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

/** Reads exactly `size` bytes unless the stream ends first; returns the count read. */
size_t ReadFully(juce::InputStream& stream, char* buffer, size_t size)
{
    size_t got = 0;
    while (got < size)
    {
        const int count = stream.read(buffer + got, static_cast<int>(size - got));
        if (count <= 0)
            break;
        got += static_cast<size_t>(count);
    }
    return got;
}

class VolumeWriter
{
  public:
    VolumeWriter(const std::atomic<bool>& abort, const RestoreStepHooks& hooks) : mAbort(abort), mHooks(hooks)
    {
    }

    RestoreResult Write(juce::ZipFile& archive, const std::string& mountPath);
    RestoreResult Verify(juce::ZipFile& archive, const std::string& mountPath);

  private:
    void Advance(uint64_t bytes)
    {
        mProgressCurrent += bytes;
        mHooks.SetProgress(mProgressCurrent, mProgressTotal);
    }
    RestoreResult WriteEntry(juce::ZipFile& archive, int index, const std::string& mountPath);

    const std::atomic<bool>& mAbort;
    const RestoreStepHooks& mHooks;
    uint64_t mTotalSize = 0;
    uint64_t mProgressTotal = 0;
    uint64_t mProgressCurrent = 0;
    std::vector<char> mBuffer = std::vector<char>(kChunkSize);
    std::map<int, std::string> mEntryDigests; // archive index -> MD5 of the bytes written
};

std::string TargetPath(const std::string& mountPath, const std::string& name)
{
    return juce::File(mountPath).getChildFile(name).getFullPathName().toStdString();
}

RestoreResult VolumeWriter::Write(juce::ZipFile& archive, const std::string& mountPath)
{
    const int count = archive.getNumEntries();
    if (count == 0)
        return RestoreResult::Completed();

    for (int i = 0; i < count; ++i)
        mTotalSize += static_cast<uint64_t>(std::max<juce::int64>(0, archive.getEntry(i)->uncompressedSize));
    mProgressTotal = mTotalSize;
    mProgressCurrent = 0;
    mHooks.SetProgress(0, mProgressTotal);

    for (int i = 0; i < count; ++i)
    {
        RestoreResult result = WriteEntry(archive, i, mountPath);
        if (result.mOutcome != RestoreOutcome::Completed)
            return result;
    }
    return RestoreResult::Completed();
}

RestoreResult VolumeWriter::WriteEntry(juce::ZipFile& archive, int index, const std::string& mountPath)
{
    const juce::ZipFile::ZipEntry& entry = *archive.getEntry(index);
    const std::string name = entry.filename.toStdString();

    // An entry must not reach outside the volume (an absolute name or ".." components): it is
    // refused as a file that cannot be opened, before anything of it is written.
    if (!IsEntryNameInsideVolume(name))
    {
        mHooks.Log("Refusing archive entry outside the volume: " + name, true);
        return RestoreResult::Failed(TRANS("Failed to open file").toStdString() + ": " + mountPath + "/" +
                                     name);
    }

    const juce::File target = juce::File(mountPath).getChildFile(entry.filename);
    const std::string targetPath = target.getFullPathName().toStdString();

    if (EndsWith(name, "/"))
    {
        const juce::Result created = target.createDirectory();
        if (created.failed())
            return RestoreResult::Failed(created.getErrorMessage().toStdString());
        return RestoreResult::Completed();
    }

    if (!targetPath.empty() && target.existsAsFile() && !target.deleteFile())
        return RestoreResult::Failed(TRANS("Failed to overwrite file").toStdString() + ": " + targetPath);

    std::unique_ptr<juce::InputStream> source(archive.createStreamForEntry(index));
    RestoreFileWriter writer;
    if (source == nullptr || !writer.Open(targetPath))
        return RestoreResult::Failed(TRANS("Failed to open file").toStdString() + ": " + targetPath);

    Md5Text digest;
    int64_t remaining = entry.uncompressedSize;
    while (remaining > 0)
    {
        if (mAbort.load())
            return RestoreResult::Aborted();
        const size_t chunk =
            static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(kChunkSize)));
        if (ReadFully(*source, mBuffer.data(), chunk) != chunk)
            return RestoreResult::Failed(TRANS("Failed reading zip stream").toStdString() + " : " + name);
        digest.Update(mBuffer.data(), chunk);
        if (!writer.Write(mBuffer.data(), chunk))
            return RestoreResult::Failed(TRANS("Failed writing to file").toStdString() + ": " + targetPath);
        Advance(chunk);
        remaining -= static_cast<int64_t>(chunk);
    }
    if (!writer.Finish(entry.fileTime.toMilliseconds()))
        return RestoreResult::Failed(TRANS("Failed writing to file").toStdString() + ": " + targetPath);
    mEntryDigests[index] = digest.Finish();
    return RestoreResult::Completed();
}

RestoreResult VolumeWriter::Verify(juce::ZipFile& archive, const std::string& mountPath)
{
    // Verification reads back every written file; the entries' digests were taken from the very
    // bytes read out of the archive while writing, so the archive is not read a second time.
    // The bar still covers the bytes of both, entry and file, as two per byte read back.
    mProgressTotal = 2 * mTotalSize;
    mProgressCurrent = 0;
    mHooks.SetProgress(0, mProgressTotal);
    const auto advance = [this](uint64_t bytes) { Advance(2 * bytes); };

    for (int i = 0; i < archive.getNumEntries(); ++i)
    {
        const juce::ZipFile::ZipEntry& entry = *archive.getEntry(i);
        const std::string name = entry.filename.toStdString();
        if (EndsWith(name, "/") || EndsWith(name, "\\"))
            continue;

        const std::string targetPath = TargetPath(mountPath, name);
        std::string written;
        bool opened = false;
        const bool writtenReadWhole =
            ComputeFileMD5(targetPath, entry.uncompressedSize, written, opened, advance, mAbort);
        if (mAbort.load())
            return RestoreResult::Aborted();
        if (!opened)
            return RestoreResult::Failed(TRANS("Failed to open").toStdString() + ": " + targetPath);
        const auto expected = mEntryDigests.find(i);
        if (expected == mEntryDigests.end() || !writtenReadWhole || expected->second != written)
            return RestoreResult::Failed(TRANS("Failed checksum verification for").toStdString() + ": " +
                                         name);
    }
    return RestoreResult::Completed();
}

void UnmountAndLog(const std::string& device, const RestoreStepHooks& hooks)
{
    const Platform::UnmountResult result = Platform::UnmountWithAdministratorRights(device);
    hooks.Log("unmount " + device + ": " + result.mDescription, !result.mSucceeded);
}
} // namespace

bool IsEntryNameInsideVolume(const std::string& name)
{
    if (name.empty() || name.front() == '/')
        return false;
    size_t start = 0;
    while (start <= name.size())
    {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (end - start == 2 && name.compare(start, 2, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

bool FindMountPoint(std::string& mountPath, std::string& deviceName, const RestoreVolumeSettings& settings,
                    const RestoreStepHooks& hooks)
{
    const std::vector<Platform::MountedVolume> volumes =
        settings.mListVolumes ? settings.mListVolumes() : Platform::GetMountedVolumes();
    for (const Platform::MountedVolume& volume : volumes)
    {
        if (volume.mMountPoint.find(kVolumeMarker) == std::string::npos)
            continue;
        mountPath = volume.mMountPoint;
        deviceName = volume.mDevice;
        hooks.Log("mount disk is " + deviceName);
        return true;
    }
    return false;
}

RestoreResult InstallRestoreFiles(juce::ZipFile& image, const std::atomic<bool>& abort,
                                  const RestoreStepHooks& hooks, const RestoreVolumeSettings& settings)
{
    hooks.ShowText(TRANS("Target device connected. Looking for mount point...").toStdString());
    std::string mountPath;
    std::string deviceName;
    bool found = false;
    for (int attempt = 0; attempt < kMountSearchAttempts && !found; ++attempt)
    {
        hooks.Sleep(kMountSearchInterval);
        if (abort.load())
            return RestoreResult::Aborted();
        found = FindMountPoint(mountPath, deviceName, settings, hooks);
    }
    if (!found)
        return RestoreResult::Failed(
            TRANS("Internal Error. Target device mount path not found.").toStdString());

    hooks.ShowText(TRANS("Mount point found...").toStdString());
    hooks.SetProgress(5, 5);
    hooks.Sleep(std::chrono::seconds(1));

    const juce::String failedToOpenBootData =
        TRANS("Failed to open $filename file").replace("$filename", "boot partition data");
    int innerIndex = -1;
    for (int i = 0; i < image.getNumEntries() && innerIndex < 0; ++i)
        if (image.getEntry(i)->filename.endsWith(kInnerArchiveName))
            innerIndex = i;
    std::unique_ptr<juce::InputStream> innerStream(innerIndex >= 0 ? image.createStreamForEntry(innerIndex)
                                                                   : nullptr);
    if (innerStream == nullptr)
        return RestoreResult::Failed(failedToOpenBootData.toStdString());

    hooks.ShowText(TRANS("Writing files to device...").toStdString());
    juce::ZipFile archive(innerStream.get(), false);

    VolumeWriter writer(abort, hooks);
    if (RestoreResult result = writer.Write(archive, mountPath); result.mOutcome != RestoreOutcome::Completed)
        return result;

    // Everything written is on the device before it is read back and before the completion
    // text tells the user to cut power.
    if (!SyncVolume(mountPath))
        return RestoreResult::Failed(TRANS("Failed writing to file").toStdString() + ": " + mountPath);

    hooks.ShowText(TRANS("Validating files on device...").toStdString());
    if (RestoreResult result = writer.Verify(archive, mountPath);
        result.mOutcome != RestoreOutcome::Completed)
        return result;

    hooks.ShowText(TRANS("Unmounting device...").toStdString());
    hooks.Sleep(std::chrono::seconds(1));
    if (settings.mUnmount)
        settings.mUnmount(deviceName);
    else
        UnmountAndLog(deviceName, hooks);

    hooks.ShowText(TRANS("Files written successfully.").toStdString());
    hooks.Sleep(std::chrono::seconds(1));
    return RestoreResult::Completed();
}
} // namespace Calliven::Common
