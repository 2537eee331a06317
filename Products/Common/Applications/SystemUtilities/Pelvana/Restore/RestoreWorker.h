// The install page's worker logic without its thread: one run opens the restore image held
// in memory as a zip archive, dispatches to the subclass's validation or installation, and
// turns the result into the page's message and state. It also offers the MD5 helpers with
// progress, pacing pauses and abort that validation and installation share.
// UpdaterInstallComponentBase::UpdaterThread runs it on the thread "UpdaterThread".
#pragma once

#include "InstallPageAccess.h"
#include "InstallState.h"
#include "ProgressUpdater.h"
#include "RestoreSleeper.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>

namespace Calliven::Common
{
class RestoreWorker : public Calliven::ProgressUpdater
{
public:
    /** The 16 bytes of an MD5 digest. */
    struct MD5Hash
    {
        uint8_t mBytes[16] = {};

        /** The digest as 32 lower-case hexadecimal digits, in byte order. */
        juce::String ToString() const;
    };

    /** Bytes read per MD5 step; also the pacing block of the validation. */
    static constexpr int kChecksumChunkSize = 131072;
    /** Checks of at least this many chunks without pauses digest on a second thread. */
    static constexpr int kDigestThreadMinimumBlocks = 4;

    /** `page` must outlive the worker. The sleeper serves every pause and wait of a run. */
    explicit RestoreWorker(InstallPageAccess& page, RestoreSleeper& sleeper = RestoreSleeper::GetRealTime());
    ~RestoreWorker() override = default;

    /** One run, on the worker thread: validation when the page's state is Validating, else
        installation. Never throws; every failure ends as the page's message and a request
        for InstallFailed. An aborted validation requests InstallFailed without a message (the
        user has left the page); an aborted installation requests nothing. */
    void Run();

    /** Validates the opened image; empty for success, else the reason shown after
        "Failed validation: ". Worker thread. */
    virtual juce::String DoValidateZipFile(juce::ZipFile& image) = 0;

    /** Installs the opened image; empty when it succeeded (having requested InstallComplete
        itself) or was aborted, else the failure text shown as it is. Worker thread. */
    virtual juce::String DoInstall(juce::ZipFile& image) = 0;

    /** Passes the fraction to the page's progress bar. Worker thread. */
    void NotifyProgressChanged(float fraction) override;

    /** Reports mProgressCurrent / mProgressTotal (0 when the total is 0). Worker thread. */
    void ReportProgress();

    /** Index of the first entry, in archive order, whose stored name ends with `nameEnding`
        (case-sensitive); -1 when there is none. */
    static int GetZipFileIndexForFileName(const juce::ZipFile& archive, const juce::String& nameEnding);

    /** MD5 of the first `count` bytes of `stream`, read in 128 KiB chunks. Each chunk adds to
        the progress and is followed by a pause of `pauseMilliseconds` (0: none) that an abort
        request cuts short. Returns false, leaving `digest` untouched, when the stream ends
        early. An abort request stops the reading at the next chunk and still returns true,
        with the digest of the bytes read so far (the caller checks IsAbortRequested).
        Without pauses, a check of kDigestThreadMinimumBlocks chunks or more digests each chunk
        on a thread of its own while the next is read; that thread ends before the return.
        Worker thread. */
    bool CheckMD5(juce::InputStream& stream, int64_t count, MD5Hash& digest, int pauseMilliseconds);

    /** Empty when the MD5 of the first entry ending with `nameEnding` equals `expectedChecksum`
        byte for byte; else "Failed to open", "Checksum calculation failed on" or "Failed
        checksum verification for" (translated) + ": " + `nameEnding`. Worker thread. */
    juce::String ConfirmFileMD5(juce::ZipFile& archive, const juce::String& nameEnding,
                                const juce::String& expectedChecksum, int pauseMilliseconds);

    /** The abort request (Cancel, relaunch, page destruction). Any thread. */
    bool IsAbortRequested() const noexcept { return mShouldAbort.load(); }
    void SetAbortRequested(bool shouldAbort) noexcept { mShouldAbort.store(shouldAbort); }
    /** The flag itself, for waits that the abort request should cut short. */
    const std::atomic<bool>& GetAbortFlag() const noexcept { return mShouldAbort; }

    /** Progress counters of the running step (64-bit byte counts or step numbers). */
    uint64_t GetProgressTotal() const noexcept { return mProgressTotal.load(); }
    uint64_t GetProgressCurrent() const noexcept { return mProgressCurrent.load(); }
    void SetProgressTotal(uint64_t total) noexcept { mProgressTotal.store(total); }
    void SetProgressCurrent(uint64_t current) noexcept { mProgressCurrent.store(current); }

    /** Requests `state` unless it is the page's current state. Worker thread. */
    void RequestStateUnlessCurrent(InstallState state);

    InstallPageAccess& GetPage() const noexcept { return mPage; }
    RestoreSleeper& GetSleeper() const noexcept { return *mSleeper; }
    /** Replaces the sleeper; only while no run is active. */
    void SetSleeper(RestoreSleeper& sleeper) noexcept { mSleeper = &sleeper; }

private:
    std::atomic<bool> mShouldAbort { false };
    std::atomic<uint64_t> mProgressTotal { 0 };
    std::atomic<uint64_t> mProgressCurrent { 0 };
    InstallPageAccess& mPage;
    RestoreSleeper* mSleeper;
};
} // namespace Calliven::Common
