// Worker run, dispatch and MD5 helpers of the install page.
#include "RestoreWorker.h"

#include "ZipArchiveLimits.h"
#include "md5.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace Calliven::Common
{
juce::String RestoreWorker::MD5Hash::ToString() const
{
    char text[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", static_cast<unsigned>(mBytes[i]));
    return juce::String(text, 32);
}

RestoreWorker::RestoreWorker(InstallPageAccess& page, RestoreSleeper& sleeper)
    : mPage(page), mSleeper(&sleeper)
{
}

void RestoreWorker::Run()
{
    const char* data = mPage.GetImageData();
    const int64_t size = mPage.GetImageSize();
    // The image is read in place; nothing is copied.
    juce::MemoryInputStream input(data, (data != nullptr && size > 0) ? static_cast<size_t>(size) : 0, false);
    juce::ZipFile image(input);

    mProgressCurrent = 0;
    NotifyProgressChanged(0.0f);

    if (mPage.GetState() != InstallState::Validating)
    {
        const juce::String failure = DoInstall(image);
        if (failure.isNotEmpty())
        {
            mPage.SetMessageText(failure);
            RequestStateUnlessCurrent(InstallState::InstallFailed);
        }
        return;
    }

    juce::String failure;
    if (HasZip64Records(data, size))
        failure = GetZip64NotSupportedMessage();
    else if (image.getNumEntries() < 2)
        failure = TRANS("Unable to read installation file");
    else
        failure = DoValidateZipFile(image);

    if (IsAbortRequested())
    {
        // Cancelled: the user has left the page. End quietly, but leave the busy state.
        RequestStateUnlessCurrent(InstallState::InstallFailed);
        return;
    }
    if (failure.isNotEmpty())
    {
        mPage.SetMessageText(TRANS("Failed validation") + ": " + failure);
        RequestStateUnlessCurrent(InstallState::InstallFailed);
        return;
    }
    RequestStateUnlessCurrent(InstallState::ReadyToInstall);
}

void RestoreWorker::NotifyProgressChanged(float fraction)
{
    mPage.SetProgress(fraction);
}

void RestoreWorker::ReportProgress()
{
    const uint64_t total = mProgressTotal.load();
    const uint64_t current = mProgressCurrent.load();
    NotifyProgressChanged(total == 0 ? 0.0f : static_cast<float>(static_cast<double>(current) / static_cast<double>(total)));
}

int RestoreWorker::GetZipFileIndexForFileName(const juce::ZipFile& archive, const juce::String& nameEnding)
{
    for (int i = 0; i < archive.getNumEntries(); ++i)
        if (const auto* entry = archive.getEntry(i); entry != nullptr && entry->filename.endsWith(nameEnding))
            return i;
    return -1;
}

bool RestoreWorker::CheckMD5(juce::InputStream& stream, int64_t count, MD5Hash& digest, int pauseMilliseconds)
{
    MD5_CTX context;
    MD5_Init(&context);
    juce::HeapBlock<char> buffer(kChecksumChunkSize);

    while (count > 0 && !IsAbortRequested())
    {
        const int wanted = static_cast<int>(std::min<int64_t>(count, kChecksumChunkSize));
        // Some streams hand out less than asked before their end; only 0 means the end.
        int got = 0;
        while (got < wanted)
        {
            const int n = stream.read(buffer.get() + got, wanted - got);
            if (n <= 0)
                break;
            got += n;
        }
        if (got < wanted)
            return false;

        MD5_Update(&context, buffer.get(), static_cast<unsigned long>(got));
        mProgressCurrent += static_cast<uint64_t>(got);
        ReportProgress();
        if (pauseMilliseconds > 0)
            mSleeper->Sleep(pauseMilliseconds, &mShouldAbort);
        count -= got;
    }

    MD5_Final(digest.mBytes, &context);
    return true;
}

juce::String RestoreWorker::ConfirmFileMD5(juce::ZipFile& archive, const juce::String& nameEnding,
                                           const juce::String& expectedChecksum, int pauseMilliseconds)
{
    const int index = GetZipFileIndexForFileName(archive, nameEnding);
    std::unique_ptr<juce::InputStream> stream(index >= 0 ? archive.createStreamForEntry(index) : nullptr);
    if (stream == nullptr)
        return TRANS("Failed to open") + ": " + nameEnding;

    MD5Hash digest;
    if (!CheckMD5(*stream, archive.getEntry(index)->uncompressedSize, digest, pauseMilliseconds))
        return TRANS("Checksum calculation failed on") + ": " + nameEnding;

    if (digest.ToString() != expectedChecksum)
        return TRANS("Failed checksum verification for") + ": " + nameEnding;
    return {};
}

void RestoreWorker::RequestStateUnlessCurrent(InstallState state)
{
    if (mPage.GetState() != state)
        mPage.RequestState(state);
}
} // namespace Calliven::Common
