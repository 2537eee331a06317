// Downloads one address into memory on a "Downloader" thread, or reads or writes a saved image
// file on an "ImageFile" thread, while a modal popup over the calling page shows the title, a
// status line with the byte count, a progress bar and Cancel. The result comes back to the
// message thread through a weak reference: on success the owner's NotifyDownloadComplete (a
// download or a read) or NotifyFileWritten uses it, a failure shows "Download Failed" or "Load
// File Failed", a cancel ends quietly, and a result for an owner that is gone is dropped.
//
// Life cycle: StartDownload, StartFileRead or StartFileWrite (message thread) shows the popup
// and starts the thread -> the thread fetches through HttpDownload or reads or writes through
// SavedImageFile, updating the popup's label and bar -> it posts the result and returns ->
// delivery deletes the thread and closes the popup. Cancel and the owner's destruction signal
// the thread, which interrupts the transfer or stops between pieces of the file (a stopped
// write leaves no file), so a stop never needs a forced thread kill.
#pragma once

#include "AsyncLabel.h"
#include "OverlayDialogComponent.h"
#include "ProgressBarComponent.h"
#include "Network/HttpDownload.h"
#include "Restore/SavedImageFile.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Calliven::Common
{
class DownloaderWithProgress
{
public:
    class DownloaderThread;
    class FileThread;
    class DownloadProgressPopup;

    DownloaderWithProgress();

    /** Drops a result still queued, then stops a running download (the transfer is
        interrupted, so this returns promptly) before the bytes and the popup go. */
    virtual ~DownloaderWithProgress();

    /** Called on the message thread after a successful download or file read; mDownloadData
        then holds exactly the downloaded or read bytes. Does nothing here. */
    virtual void NotifyDownloadComplete() {}

    /** Called on the message thread when a write started by StartFileWrite has ended, unless
        it was canceled: written tells whether target now holds mDownloadData's bytes. Does
        nothing here. */
    virtual void NotifyFileWritten(const juce::File& target, bool written) { juce::ignoreUnused(target, written); }

    /** Called on the message thread when a file read was refused or failed (not when it was
        canceled), with the text GetLoadFailureMessage gives. Here: the warning box "Load File
        Failed" with that text, attached to nothing. */
    virtual void NotifyFileReadFailed(const juce::String& message);

    /** Shows the popup over parent (modal, covering it) and starts downloading address into a
        new, empty mDownloadData. Returns at once. Message thread. A download still running is
        stopped first. */
    void StartDownload(juce::Component* parent, juce::String title, juce::String address);

    /** Reads the saved image file into a new mDownloadData behind the popup (title, status
        TRANS("Loading...") with the byte count). A file that SavedImageFile::Check refuses is
        refused at once, without popup or thread: the box "Load File Failed" names the file and
        the reason (GetLoadFailureMessage). Returns at once. Message thread. A download or file
        operation still running is stopped first. */
    void StartFileRead(juce::Component* parent, juce::String title, juce::File file);

    /** Writes mDownloadData's bytes to target behind the popup (title, status
        TRANS("Saving...") with the byte count); the result reaches NotifyFileWritten. Cancel,
        StopDownload and the owner's destruction stop the write and remove what it wrote.
        Returns at once. Message thread. A download or file operation still running is stopped
        first. */
    void StartFileWrite(juce::Component* parent, juce::String title, juce::File target);

    /** Asks a running download or file operation to stop and waits until its thread has
        ended, however long that takes (the transfer is interrupted whether it is connecting or
        reading, and a file operation stops between pieces of 1 MiB, so the wait is short); the
        thread is never killed. Message thread. */
    void StopDownload();

    /** Largest image downloaded or read (SavedImageFile::kMaxImageBytes). */
    static constexpr juce::int64 kMaxImageBytes = SavedImageFile::kMaxImageBytes;

    /** The fetch options of an image download: "Accept: application/octet-stream", 5000 ms
        connection and stall time-out, 1 redirect, status 200 and the announced length required
        (a body without one is not read), at most kMaxImageBytes. */
    static HttpDownload::Options GetDownloadOptions();

    /** The failure text for an address: TRANS("Failed to download from") + ": " + address. */
    static juce::String GetFailureMessage(const juce::String& address);

    /** The text of the box "Load File Failed": TRANS("Unable to load from file") + " " + the
        file's full path, then a line with the translated reason for outcome (none for Done or
        Stopped). */
    static juce::String GetLoadFailureMessage(const juce::File& file, SavedImageFile::Outcome outcome);

protected:
    /** Receives the downloaded bytes; replaced by a new empty block at each start. Read it on
        the message thread only after the result has arrived. */
    std::unique_ptr<juce::MemoryBlock> mDownloadData;
    std::unique_ptr<DownloadProgressPopup> mPopup;
    /** The download's or the file operation's thread while one runs (one at a time). */
    std::unique_ptr<juce::Thread> mDownloadThread;

private:
    /** What a worker did; the result it posts says which. */
    enum class Job
    {
        Download,
        ReadFile,
        WriteFile,
    };

    /** Stops what runs, then shows a new popup over parent with title and status. */
    void ShowPopup(juce::Component* parent, const juce::String& title, const juce::String& status);

    /** Applies a posted result, unless it belongs to an earlier operation than the current one.
        message is empty on success, TRANS("Canceled") for a cancel, else the failure text. */
    void DeliverResult(int downloadNumber, Job job, const juce::String& message, const juce::File& file);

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

/** The worker of a file read or write: runs SavedImageFile::Read into the block or
    SavedImageFile::Write from it, polling its exit signal, and posts the result. */
class DownloaderWithProgress::FileThread : public juce::Thread
{
public:
    /** block, statusLabel and progressBar must outlive the thread; the owner stops the
        thread before releasing them. A write only reads block. */
    FileThread(DownloaderWithProgress& owner, int downloadNumber, Job job, const juce::File& file,
               juce::MemoryBlock& block, AsyncLabel& statusLabel, ProgressBarComponent& progressBar);

    /** Signals the thread and waits until it has ended (a file operation stops between pieces). */
    ~FileThread() override;

    void run() override;

private:
    juce::WeakReference<DownloaderWithProgress> mOwner;
    const int mDownloadNumber;
    const Job mJob;
    const juce::File mFile;
    juce::MemoryBlock& mBlock;
    AsyncLabel& mStatusLabel;
    ProgressBarComponent& mProgressBar;
};

/** The modal popup: title, status line, progress bar and Cancel inside a 410 x 195 box. */
class DownloaderWithProgress::DownloadProgressPopup : public OverlayDialogComponent
{
public:
    /** status is the first text of the status line (TRANS("Downloading...") for a download). */
    DownloadProgressPopup(DownloaderWithProgress& owner, const juce::String& title, const juce::String& status);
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
