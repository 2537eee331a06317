// Volume search, writing, verification and unmount of the restore files. Entries are copied in
// 131072-byte chunks straight from the inner archive, which is read in place from the image,
// in the order their data lies in it (a deflated inner archive is then inflated once, not
// once per entry). Every target is reached below the open mount point one folder at a time.
#include "Restore/RestoreVolume.h"

#include "Restore/InnerArchive.h"
#include "Restore/Md5Text.h"
#include "Restore/RestoreFileWriter.h"

#include "PrivilegedUnmount.h"

#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace Calliven::Common
{
namespace
{
constexpr int kMountSearchAttempts = 10;
constexpr auto kMountSearchInterval = std::chrono::seconds(2);
constexpr size_t kChunkSize = 131072;
constexpr const char* kVolumeMarker = "raspberrypi";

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

/** The kernel hands a freed mount id to the next mount, so an id alone does not name a mount:
    a remount at the same place differs by its id, another mount by its place or device. */
bool IsSameMount(const Platform::MountedVolume& a, const Platform::MountedVolume& b)
{
    if (a.mMountId >= 0 && b.mMountId >= 0 && a.mMountId != b.mMountId)
        return false;
    return a.mMountPoint == b.mMountPoint && a.mDevice == b.mDevice;
}

/** True when the file system at `mountPoint` lives on the block device `device`. The source
    text of a mount is not proof of that: tmpfs takes any text and FUSE file systems choose
    theirs, so the device's number must be the one the mount point's files carry. */
bool IsMountedFromBlockDevice(const std::string& device, const std::string& mountPoint)
{
    struct stat deviceInfo
    {
    };
    struct stat folderInfo
    {
    };
    return ::stat(device.c_str(), &deviceInfo) == 0 && S_ISBLK(deviceInfo.st_mode)
        && ::stat(mountPoint.c_str(), &folderInfo) == 0 && folderInfo.st_dev == deviceInfo.st_rdev;
}

class VolumeWriter
{
  public:
    /** `volumeDevice`, when given, is the device number the mount point's files must carry
        once it is open. */
    VolumeWriter(juce::ZipFile& archive, const std::vector<InnerArchiveEntry>& entries, std::string mountPath,
                 std::optional<dev_t> volumeDevice, const RestoreStepHooks& hooks)
        : mArchive(archive), mEntries(entries), mOrder(GetByteOrder(entries)), mMountPath(std::move(mountPath)),
          mVolumeDevice(volumeDevice), mHooks(hooks)
    {
    }

    RestoreResult Write();
    RestoreResult Verify();

  private:
    void Advance(uint64_t bytes)
    {
        mProgressCurrent += bytes;
        mHooks.SetProgress(mProgressCurrent, mProgressTotal);
    }
    RestoreResult WriteEntry(int index);
    std::string TargetPath(const std::string& name) const { return mMountPath + "/" + name; }

    juce::ZipFile& mArchive;
    const std::vector<InnerArchiveEntry>& mEntries;
    const std::vector<int> mOrder;
    const std::string mMountPath;
    const std::optional<dev_t> mVolumeDevice;
    const RestoreStepHooks& mHooks;
    VolumeFolder mRoot;
    uint64_t mTotalSize = 0;
    uint64_t mProgressTotal = 0;
    uint64_t mProgressCurrent = 0;
    std::vector<char> mBuffer = std::vector<char>(kChunkSize);
};

RestoreResult VolumeWriter::Write()
{
    if (mEntries.empty())
        return RestoreResult::Completed();

    // The volume may have gone since it was found (unplugged, unmounted), leaving its mount
    // point a plain folder of another file system. Once open, the folder keeps the volume.
    mRoot = VolumeFolder::OpenRoot(mMountPath);
    struct stat root
    {
    };
    if (!mRoot.IsOpen()
        || (mVolumeDevice && (::fstat(mRoot.Get(), &root) != 0 || root.st_dev != *mVolumeDevice)))
        return RestoreResult::Failed(TRANS("Failed to open file").toStdString() + ": " + mMountPath);

    for (const InnerArchiveEntry& entry : mEntries)
        mTotalSize += static_cast<uint64_t>(std::max<int64_t>(0, entry.mUncompressedSize));
    mProgressTotal = mTotalSize;
    mProgressCurrent = 0;
    mHooks.SetProgress(0, mProgressTotal);

    for (const int index : mOrder)
    {
        RestoreResult result = WriteEntry(index);
        if (result.mOutcome != RestoreOutcome::Completed)
            return result;
    }
    return RestoreResult::Completed();
}

RestoreResult VolumeWriter::WriteEntry(int index)
{
    const InnerArchiveEntry& entry = mEntries[size_t(index)];
    const std::string& name = entry.mName;
    const std::string targetPath = TargetPath(name);

    // Checked when the image was validated; checked again because this is where it matters.
    if (!IsEntryNameInsideVolume(name))
    {
        mHooks.Log("Refusing archive entry outside the volume: " + name, true);
        return RestoreResult::Failed(TRANS("Failed to open file").toStdString() + ": " + targetPath);
    }

    if (EndsWith(name, "/"))
    {
        if (!VolumeFolder::OpenBelow(mRoot, SplitEntryPath(name, true), true).IsOpen())
            return RestoreResult::Failed(std::strerror(errno));
        return RestoreResult::Completed();
    }

    // Folders the archive has no entries of its own for are made as the files need them.
    const std::vector<std::string> parts = SplitEntryPath(name, true);
    const VolumeFolder folder = VolumeFolder::OpenBelow(mRoot, SplitEntryPath(name, false), true);
    if (parts.empty() || !folder.IsOpen())
        return RestoreResult::Failed(TRANS("Failed to open file").toStdString() + ": " + targetPath);
    const std::string& leaf = parts.back();

    struct stat existing
    {
    };
    if (::fstatat(folder.Get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(existing.st_mode)
        && ::unlinkat(folder.Get(), leaf.c_str(), 0) != 0)
        return RestoreResult::Failed(TRANS("Failed to overwrite file").toStdString() + ": " + targetPath);

    std::unique_ptr<juce::InputStream> source(mArchive.createStreamForEntry(index));
    RestoreFileWriter writer;
    if (source == nullptr || !writer.Open(folder.Get(), leaf))
        return RestoreResult::Failed(TRANS("Failed to open file").toStdString() + ": " + targetPath);

    int64_t remaining = entry.mUncompressedSize;
    while (remaining > 0)
    {
        const size_t chunk =
            static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(kChunkSize)));
        if (ReadFully(*source, mBuffer.data(), chunk) != chunk)
            return RestoreResult::Failed(TRANS("Failed reading zip stream").toStdString() + " : " + name);
        if (!writer.Write(mBuffer.data(), chunk))
            return RestoreResult::Failed(TRANS("Failed writing to file").toStdString() + ": " + targetPath);
        Advance(chunk);
        remaining -= static_cast<int64_t>(chunk);
    }
    if (!writer.Finish(mArchive.getEntry(index)->fileTime.toMilliseconds()))
        return RestoreResult::Failed(TRANS("Failed writing to file").toStdString() + ": " + targetPath);
    return RestoreResult::Completed();
}

RestoreResult VolumeWriter::Verify()
{
    // Each entry's digest comes from the archive entry itself, each file's from the device
    // (its cached pages dropped first); the bar advances by the bytes of both.
    mProgressTotal = 2 * mTotalSize;
    mProgressCurrent = 0;
    mHooks.SetProgress(0, mProgressTotal);
    const auto advance = [this](uint64_t bytes) { Advance(bytes); };

    for (const int index : mOrder)
    {
        const InnerArchiveEntry& entry = mEntries[size_t(index)];
        const std::string& name = entry.mName;
        if (EndsWith(name, "/"))
            continue;

        std::unique_ptr<juce::InputStream> source(mArchive.createStreamForEntry(index));
        if (source == nullptr)
            return RestoreResult::Failed(TRANS("Failed to open").toStdString() + ": " + name);
        Md5Text expected;
        bool entryReadWhole = true;
        for (int64_t remaining = entry.mUncompressedSize; remaining > 0;)
        {
            const size_t chunk =
                static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(kChunkSize)));
            const size_t got = ReadFully(*source, mBuffer.data(), chunk);
            expected.Update(mBuffer.data(), got);
            Advance(got);
            if (got != chunk)
            {
                entryReadWhole = false;
                break;
            }
            remaining -= static_cast<int64_t>(chunk);
        }

        const std::vector<std::string> parts = SplitEntryPath(name, true);
        const VolumeFolder folder = VolumeFolder::OpenBelow(mRoot, SplitEntryPath(name, false), false);
        std::string written;
        bool opened = false;
        const bool fileReadWhole = folder.IsOpen() && !parts.empty()
            && ComputeFileMD5(folder.Get(), parts.back(), entry.mUncompressedSize, written, opened, advance);
        if (!opened)
            return RestoreResult::Failed(TRANS("Failed to open").toStdString() + ": " + TargetPath(name));
        if (!entryReadWhole || !fileReadWhole || expected.Finish() != written)
            return RestoreResult::Failed(TRANS("Failed checksum verification for").toStdString() + ": " + name);
    }
    return RestoreResult::Completed();
}

void UnmountAndLog(const std::string& device, const std::atomic<bool>& abort, const RestoreStepHooks& hooks)
{
    const Platform::UnmountResult result =
        Platform::UnmountWithAdministratorRights(device, std::chrono::minutes(2), &abort);
    hooks.Log("unmount " + device + ": " + result.mDescription, !result.mSucceeded);
}
} // namespace

std::vector<Platform::MountedVolume> ListMountedVolumes(const RestoreVolumeSettings& settings)
{
    return settings.mListVolumes ? settings.mListVolumes() : Platform::GetMountedVolumes();
}

bool FindMountPoint(std::string& mountPath, std::string& deviceName,
                    const std::vector<Platform::MountedVolume>& mountsBeforeBoot,
                    const RestoreVolumeSettings& settings, const RestoreStepHooks& hooks)
{
    for (const Platform::MountedVolume& volume : ListMountedVolumes(settings))
    {
        if (volume.mMountPoint.find(kVolumeMarker) == std::string::npos)
            continue;
        const bool mountedBefore = std::any_of(mountsBeforeBoot.begin(), mountsBeforeBoot.end(),
                                               [&volume](const auto& before) { return IsSameMount(before, volume); });
        if (mountedBefore)
            continue;
        if (!(settings.mIsBlockDevice ? settings.mIsBlockDevice(volume.mDevice)
                                      : IsMountedFromBlockDevice(volume.mDevice, volume.mMountPoint)))
            continue;
        mountPath = volume.mMountPoint;
        deviceName = volume.mDevice;
        hooks.Log("mount disk is " + deviceName);
        return true;
    }
    return false;
}

RestoreResult InstallRestoreFiles(juce::ZipFile& image, const std::atomic<bool>& abort,
                                  const RestoreStepHooks& hooks, const RestoreVolumeSettings& settings,
                                  const std::vector<Platform::MountedVolume>& mountsBeforeBoot)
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
        found = FindMountPoint(mountPath, deviceName, mountsBeforeBoot, settings, hooks);
    }
    if (!found)
        return RestoreResult::Failed(
            TRANS("Internal Error. Target device mount path not found.").toStdString());

    hooks.ShowText(TRANS("Mount point found...").toStdString());
    hooks.SetProgress(5, 5);
    hooks.Sleep(std::chrono::seconds(1));

    const std::string failedToOpenBootData =
        TRANS("Failed to open $filename file").replace("$filename", "boot partition data").toStdString();
    std::unique_ptr<juce::InputStream> innerBytes = OpenInnerArchiveBytes(image, FindInnerArchiveEntry(image));
    if (innerBytes == nullptr)
        return RestoreResult::Failed(failedToOpenBootData);

    hooks.ShowText(TRANS("Writing files to device...").toStdString());
    // The validation refused what cannot be written; the same checks again here, as the
    // install trusts them for the entry list and the names.
    const InnerArchiveScan scan = ScanInnerArchive(*innerBytes);
    if (scan.mProblem.isNotEmpty())
        return RestoreResult::Failed(scan.mProblem.toStdString());
    juce::ZipFile archive(innerBytes.get(), false);
    if (archive.getNumEntries() != static_cast<int>(scan.mEntries.size()))
        return RestoreResult::Failed(failedToOpenBootData);

    {
        // From here on the install runs to its end: the abort flag is no longer read. The
        // writer holds the mount point open, so it goes before the unmount.
        // Stand-in volumes of tests (their own block-device rule) are folders: no device to match.
        std::optional<dev_t> volumeDevice;
        if (!settings.mIsBlockDevice)
        {
            struct stat device
            {
            };
            volumeDevice = ::stat(deviceName.c_str(), &device) == 0 ? device.st_rdev : dev_t(0);
        }
        VolumeWriter writer(archive, scan.mEntries, mountPath, volumeDevice, hooks);
        if (RestoreResult result = writer.Write(); result.mOutcome != RestoreOutcome::Completed)
            return result;

        // Everything written is on the device before it is read back and before the completion
        // text tells the user to cut power.
        if (!SyncVolume(mountPath))
            return RestoreResult::Failed(TRANS("Failed writing to file").toStdString() + ": " + mountPath);

        hooks.ShowText(TRANS("Validating files on device...").toStdString());
        if (RestoreResult result = writer.Verify(); result.mOutcome != RestoreOutcome::Completed)
            return result;
    }

    hooks.ShowText(TRANS("Unmounting device...").toStdString());
    hooks.Sleep(std::chrono::seconds(1));
    if (settings.mUnmount)
        settings.mUnmount(deviceName);
    else
        UnmountAndLog(deviceName, abort, hooks);

    hooks.ShowText(TRANS("Files written successfully.").toStdString());
    hooks.Sleep(std::chrono::seconds(1));
    return RestoreResult::Completed();
}
} // namespace Calliven::Common
