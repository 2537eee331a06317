// Downloads one address into memory on a "Downloader" thread while a modal popup over the
// calling page shows the title, a status line with the byte count, a progress bar and Cancel.
// The result comes back to the message thread through a weak reference: on success the owner's
// NotifyDownloadComplete uses the bytes, a failure shows "Download Failed", a cancel ends
// quietly, and a result for an owner that is gone is dropped.
//
// Life cycle: StartDownload (message thread) shows the popup and starts the thread -> the
// thread fetches through HttpDownload, updating the popup's label and bar -> it posts the
// result and returns -> delivery deletes the thread and closes the popup. Cancel and the
// owner's destruction signal the thread, which interrupts the transfer, so a stop never needs
// a forced thread kill.
#pragma once

#include "AsyncLabel.h"
#include "OverlayDialogComponent.h"
#include "ProgressBarComponent.h"
#include "Network/HttpDownload.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Calliven::Common
{
class DownloaderWithProgress
{
public:
    class DownloaderThread;
    class DownloadProgressPopup;

    DownloaderWithProgress();

    /** Drops a result still queued, then stops a running download (the transfer is
        interrupted, so this returns promptly) before the bytes and the popup go. */
    virtual ~DownloaderWithProgress();

    /** Called on the message thread after a successful download; mDownloadData then holds
        exactly the downloaded bytes. Does nothing here. */
    virtual void NotifyDownloadComplete() {}

    /** Shows the popup over parent (modal, covering it) and starts downloading address into a
        new, empty mDownloadData. Returns at once. Message thread. A download still running is
        stopped first. */
    void StartDownload(juce::Component* parent, juce::String title, juce::String address);

    /** Asks a running download to stop and waits until its thread has ended, however long that
        takes (the transfer is interrupted whether it is connecting or reading, so the wait is
        short); the thread is never killed. Message thread. */
    void StopDownload();

    /** Largest image downloaded: one of 4 GiB or more needs the zip64 format, which the
        image reader refuses, so no more is read into memory. */
    static constexpr juce::int64 kMaxImageBytes = (juce::int64(1) << 32) - 1;

    /** The fetch options of an image download: "Accept: application/octet-stream", 5000 ms
        connection and stall time-out, 1 redirect, status 200 and the announced length required
        (a body without one is not read), at most kMaxImageBytes. */
    static HttpDownload::Options GetDownloadOptions();

    /** The failure text for an address: TRANS("Failed to download from") + ": " + address. */
    static juce::String GetFailureMessage(const juce::String& address);

protected:
    /** Receives the downloaded bytes; replaced by a new empty block at each start. Read it on
        the message thread only after the result has arrived. */
    std::unique_ptr<juce::MemoryBlock> mDownloadData;
    std::unique_ptr<DownloadProgressPopup> mPopup;
    std::unique_ptr<DownloaderThread> mDownloadThread;

private:
    /** Applies a posted result, unless it belongs to an earlier download than the current one. */
    void DeliverResult(int downloadNumber, const juce::String& message);

    int mDownloadNumber = 0; // counts StartDownload calls; message thread

    JUCE_DECLARE_WEAK_REFERENCEABLE(DownloaderWithProgress)
    JUCE_DECLARE_NON_COPYABLE(DownloaderWithProgress)
};

/** The worker: fetches the address into the block it was given and posts the result. */
class DownloaderWithProgress::DownloaderThread : public juce::Thread, private juce::Thread::Listener
{
public:
    /** block, statusLabel and progressBar must outlive the thread; the owner stops the
        thread before releasing them. */
    DownloaderThread(DownloaderWithProgress& owner, int downloadNumber, const juce::String& address,
                     juce::MemoryBlock& block, AsyncLabel& statusLabel, ProgressBarComponent& progressBar);

    /** Signals the thread (which interrupts the transfer) and waits until it has ended. */
    ~DownloaderThread() override;

    void run() override;

    /** Downloads into the block; returns an empty string on success, else the failure text
        (TRANS("Canceled") for a cancel). Download thread. */
    juce::String Download();

private:
    void exitSignalSent() override;

    juce::WeakReference<DownloaderWithProgress> mOwner;
    const int mDownloadNumber;
    const juce::String mAddress;
    juce::MemoryBlock& mBlock;
    AsyncLabel& mStatusLabel;
    ProgressBarComponent& mProgressBar;
    HttpDownload mDownload;
};

/** The modal popup: title, status line, progress bar and Cancel inside a 410 x 195 box. */
class DownloaderWithProgress::DownloadProgressPopup : public OverlayDialogComponent
{
public:
    DownloadProgressPopup(DownloaderWithProgress& owner, const juce::String& title);
    ~DownloadProgressPopup() override;

    void resized() override;

    juce::Label mTitleLabel;
    AsyncLabel mStatusLabel;
    ProgressBarComponent mProgressBar;
    juce::TextButton mCancelButton;

private:
    DownloaderWithProgress& mOwner;
};
} // namespace Calliven::Common
