// Worker run, dispatch and MD5 helpers of the install page.
#include "RestoreWorker.h"

#include "ZipArchiveLimits.h"
#include "md5.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <exception>
#include <thread>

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

namespace
{
/** Reads exactly `wanted` bytes unless the stream ends first. Some streams hand out less than
    asked before their end; only 0 means the end. */
bool ReadBlock(juce::InputStream& stream, char* buffer, int wanted)
{
    int got = 0;
    while (got < wanted)
    {
        const int n = stream.read(buffer + got, wanted - got);
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

/** Digests, on a thread of its own, the blocks that the calling thread reads into two
    buffers, in turn and in order. The calling thread fills a buffer only once the digest
    thread has finished with it (WaitForFree) and hands it over (Hand); Finish waits for the
    blocks handed over, Stop abandons them. Both end the thread and join it, and the
    destructor stops, so no return leaves the thread behind with the buffers or the context. */
class BlockDigester
{
public:
    static constexpr int kNumBuffers = 2;

    BlockDigester(MD5_CTX& context, int blockSize) : mContext(context)
    {
        for (auto& buffer : mBuffers)
            buffer.malloc(blockSize);
        mThread = std::thread([this] { DigestBlocks(); });   // may throw std::system_error or bad_alloc
    }
    ~BlockDigester() { Stop(); }

    /** The buffer of block `index`, once its earlier block has been digested. */
    char* WaitForFree(int64_t index)
    {
        const int slot = static_cast<int>(index % kNumBuffers);
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] { return mSizes[slot] == 0; });
        return mBuffers[slot].get();
    }

    /** Hands block `index`, `size` bytes in its buffer, to the digest thread. */
    void Hand(int64_t index, int size)
    {
        {
            const std::lock_guard<std::mutex> lock(mMutex);
            mSizes[index % kNumBuffers] = size;
        }
        mChanged.notify_all();
    }

    /** Waits until every block handed over is digested, then ends the thread. */
    void Finish()
    {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait(lock, [&] {
                return std::all_of(std::begin(mSizes), std::end(mSizes), [](int size) { return size == 0; });
            });
        }
        Stop();
    }

    /** Ends the thread without digesting what is still handed over. */
    void Stop()
    {
        if (!mThread.joinable())
            return;
        {
            const std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mChanged.notify_all();
        mThread.join();
    }

private:
    void DigestBlocks()
    {
        for (int64_t index = 0;; ++index)
        {
            const int slot = static_cast<int>(index % kNumBuffers);
            int size = 0;
            {
                std::unique_lock<std::mutex> lock(mMutex);
                mChanged.wait(lock, [&] { return mStop || mSizes[slot] != 0; });
                if (mStop)
                    return;
                size = mSizes[slot];
            }
            MD5_Update(&mContext, mBuffers[slot].get(), static_cast<unsigned long>(size));
            {
                const std::lock_guard<std::mutex> lock(mMutex);
                mSizes[slot] = 0;
            }
            mChanged.notify_all();
        }
    }

    MD5_CTX& mContext;
    juce::HeapBlock<char> mBuffers[kNumBuffers];
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mSizes[kNumBuffers] = {};   // bytes handed over in each buffer; 0: free
    bool mStop = false;
    std::thread mThread;
};
} // namespace

bool RestoreWorker::CheckMD5(juce::InputStream& stream, int64_t count, MD5Hash& digest, int pauseMilliseconds)
{
    MD5_CTX context;
    MD5_Init(&context);

    // Inflating a deflated entry costs about twice its digest, so without pauses a check of
    // more than a few blocks digests each block on a second thread while this one reads the
    // next. With pauses the pacing dominates and one thread does both.
    std::unique_ptr<BlockDigester> digester;
    if (pauseMilliseconds == 0 && count >= kDigestThreadMinimumBlocks * int64_t(kChecksumChunkSize))
    {
        try
        {
            digester = std::make_unique<BlockDigester>(context, kChecksumChunkSize);
        }
        catch (const std::exception&)
        {
            // No thread (or no memory for it): this one digests too.
        }
    }

    juce::HeapBlock<char> ownBuffer;
    if (digester == nullptr)
        ownBuffer.malloc(kChecksumChunkSize);
    for (int64_t index = 0; count > 0 && !IsAbortRequested(); ++index)
    {
        const int wanted = static_cast<int>(std::min<int64_t>(count, kChecksumChunkSize));
        char* const buffer = digester != nullptr ? digester->WaitForFree(index) : ownBuffer.get();
        if (!ReadBlock(stream, buffer, wanted))
            return false;   // the digester, if any, stops and is joined as it goes

        if (digester != nullptr)
            digester->Hand(index, wanted);
        else
            MD5_Update(&context, buffer, static_cast<unsigned long>(wanted));
        mProgressCurrent += static_cast<uint64_t>(wanted);
        ReportProgress();
        if (pauseMilliseconds > 0)
            mSleeper->Sleep(pauseMilliseconds, &mShouldAbort);
        count -= wanted;
    }

    if (digester != nullptr)
        digester->Finish();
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
