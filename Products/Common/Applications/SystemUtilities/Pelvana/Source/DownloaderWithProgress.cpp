// The download mix-in, its worker thread and its popup; see DownloaderWithProgress.h.
#include "DownloaderWithProgress.h"

#include "CommonLookAndFeel.h"
#include "Network/WorkerThreadStop.h"

namespace Calliven::Common
{
// The block exists from the start, so StartFileWrite can dereference mDownloadData even before a
// first download or read.
DownloaderWithProgress::DownloaderWithProgress() : mDownloadData(std::make_unique<juce::MemoryBlock>()) {}

DownloaderWithProgress::~DownloaderWithProgress()
{
    // Clearing the weak reference comes first: a result already queued, or posted while the thread
    // is being stopped below, then finds a null owner and is dropped instead of reaching a
    // half-destroyed object.
    masterReference.clear();
    mDownloadThread.reset(); // the thread writes into the block and the popup's widgets
    mPopup.reset();
    mDownloadData.reset();
}

HttpDownload::Options DownloaderWithProgress::GetDownloadOptions()
{
    HttpDownload::Options options;
    options.extraHeaders = "Accept: application/octet-stream";
    options.connectionTimeoutMs = 5000;
    options.numRedirectsToFollow = 1;
    options.requireStatus200 = true;
    // The progress callback in Download() divides by the announced total, so a body without a
    // length would leave the bar nothing to measure against.
    options.requireLength = true;
    options.maxBytes = kMaxImageBytes;
    return options;
}

juce::String DownloaderWithProgress::GetFailureMessage(const juce::String& address)
{
    return TRANS("Failed to download from") + ": " + address;
}

juce::String DownloaderWithProgress::GetLoadFailureMessage(const juce::File& file, SavedImageFile::Outcome outcome)
{
    juce::String reason;
    switch (outcome)
    {
    // These two outcomes leave reason empty, so the text returned below stays a single line
    // without a trailing line break.
    case SavedImageFile::Outcome::Done:
    case SavedImageFile::Outcome::Stopped:
        break;
    case SavedImageFile::Outcome::Missing:
        reason = TRANS("The file does not exist.");
        break;
    case SavedImageFile::Outcome::NotARegularFile:
        reason = TRANS("It is not a file but a folder, a device or a pipe.");
        break;
    case SavedImageFile::Outcome::TooLarge:
        reason = TRANS("It is 4 GB or larger; a restore image is smaller.");
        break;
    case SavedImageFile::Outcome::OutOfMemory:
        reason = TRANS("There is not enough memory to load it.");
        break;
    case SavedImageFile::Outcome::Failed:
        reason = TRANS("It could not be read.");
        break;
    }
    const auto text = TRANS("Unable to load from file") + " " + file.getFullPathName();
    return reason.isEmpty() ? text : text + "\n" + reason;
}

void DownloaderWithProgress::ShowPopup(juce::Component* parent, const juce::String& title, const juce::String& status)
{
    jassert(juce::MessageManager::existsAndIsCurrentThread());
    // Deleting the thread waits for it to end. This must precede replacing mPopup, because the old
    // thread holds references to the old popup's label and bar.
    mDownloadThread.reset();

    mPopup = std::make_unique<DownloadProgressPopup>(*this, title, status);
    mPopup->setBounds(0, 0, parent->getWidth(), parent->getHeight());
    mPopup->ShowDialog(parent, nullptr);
}

void DownloaderWithProgress::StartDownload(juce::Component* parent, juce::String title, juce::String address)
{
    ShowPopup(parent, title, TRANS("Downloading..."));
    // The old block may be freed only now: ShowPopup has already ended the thread that held a
    // reference to it.
    mDownloadData = std::make_unique<juce::MemoryBlock>();
    // The number ties a result to its operation. If download 1 has queued its result when download
    // 2 starts, mDownloadNumber is 2 by the time that result arrives, and DeliverResult drops it.
    mDownloadThread = std::make_unique<DownloaderThread>(*this, ++mDownloadNumber, address, *mDownloadData,
                                                         mPopup->mStatusLabel, mPopup->mProgressBar);
    mDownloadThread->startThread();
}

void DownloaderWithProgress::StartFileRead(juce::Component* parent, juce::String title, juce::File file)
{
    jassert(juce::MessageManager::existsAndIsCurrentThread());
    // The running operation is stopped before the check, so it ends even when the new file is then
    // refused. A refusal leaves mDownloadData as it is.
    StopDownload();
    // A file that cannot be an image is refused before any popup, thread or memory.
    if (const auto checked = SavedImageFile::Check(file); checked != SavedImageFile::Outcome::Done)
    {
        mDownloadThread.reset();
        ++mDownloadNumber; // a result still queued from before belongs to nobody now
        NotifyFileReadFailed(GetLoadFailureMessage(file, checked));
        return;
    }
    ShowPopup(parent, title, TRANS("Loading..."));
    mDownloadData = std::make_unique<juce::MemoryBlock>();
    mDownloadThread = std::make_unique<FileThread>(*this, ++mDownloadNumber, Job::ReadFile, file, *mDownloadData,
                                                   mPopup->mStatusLabel, mPopup->mProgressBar);
    mDownloadThread->startThread();
}

void DownloaderWithProgress::StartFileWrite(juce::Component* parent, juce::String title, juce::File target)
{
    ShowPopup(parent, title, TRANS("Saving..."));
    // Unlike the other two starts, this one keeps the current block, since its bytes are what gets
    // written. ShowPopup has ended the previous thread, so nothing else is filling the block
    // meanwhile.
    mDownloadThread = std::make_unique<FileThread>(*this, ++mDownloadNumber, Job::WriteFile, target, *mDownloadData,
                                                   mPopup->mStatusLabel, mPopup->mProgressBar);
    mDownloadThread->startThread();
}

void DownloaderWithProgress::NotifyFileReadFailed(const juce::String& message)
{
    juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, TRANS("Load File Failed"), message,
                                           {}, nullptr, nullptr);
}

// Leaves the thread object and the operation number in place. The stopped run still posts its
// result, which passes the number check in DeliverResult, and that call deletes the thread and
// closes the popup.
void DownloaderWithProgress::StopDownload()
{
    if (mDownloadThread != nullptr)
        StopThreadAndWait(*mDownloadThread);
}

void DownloaderWithProgress::DeliverResult(int downloadNumber, Job job, const juce::String& message,
                                           const juce::File& file)
{
    // A result still queued from an operation that was stopped and replaced belongs to nobody.
    if (downloadNumber != mDownloadNumber)
        return;

    // The thread is released before the notifications below, because an override may start the
    // next operation from there; a later reset would stop that new thread.
    mDownloadThread.reset(); // its run has returned or is returning

    if (mPopup != nullptr)
        mPopup->CloseOverlay();

    // The translated text itself marks a cancel, so this test and the places that produce the
    // message must use the same key.
    if (message == TRANS("Canceled"))
        return;
    switch (job)
    {
    case Job::Download:
        if (message.isEmpty())
            NotifyDownloadComplete();
        else
            juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, TRANS("Download Failed"),
                                                   message, {}, nullptr, nullptr);
        break;
    case Job::ReadFile:
        if (message.isEmpty())
            NotifyDownloadComplete();
        else
            NotifyFileReadFailed(message);
        break;
    // Only the emptiness of the message matters for a write. The worker's "failed" text is not
    // shown; it arrives here as written = false, and NotifyFileWritten decides what to tell the
    // user.
    case Job::WriteFile:
        NotifyFileWritten(file, message.isEmpty());
        break;
    }
}

DownloaderWithProgress::DownloaderThread::DownloaderThread(DownloaderWithProgress& owner, int downloadNumber,
                                                           const juce::String& address, juce::MemoryBlock& block,
                                                           AsyncLabel& statusLabel, ProgressBarComponent& progressBar)
    : juce::Thread("Downloader"), mOwner(&owner), mDownloadNumber(downloadNumber), mAddress(address), mBlock(block),
      mStatusLabel(statusLabel), mProgressBar(progressBar)
{
    // The thread listens to itself so that signalThreadShouldExit() also calls exitSignalSent();
    // the exit flag alone would not interrupt a transfer blocked in mDownload.Run().
    addListener(this);
}

DownloaderWithProgress::DownloaderThread::~DownloaderThread()
{
    // Stopping belongs in this destructor, while mDownload and the other members used by run()
    // still exist. The listener is removed afterwards, because the stop signal needs it to cancel
    // the transfer.
    StopThreadAndWait(*this);
    removeListener(this);
}

void DownloaderWithProgress::DownloaderThread::run()
{
    mProgressBar.SetProgress(0.0f);
    auto message = Download();
    // A transfer that completes just as Cancel is pressed counts as canceled, so the owner is not
    // notified of a download the user gave up. A failure text is kept even if a cancel came too.
    if (message.isEmpty() && threadShouldExit())
        message = TRANS("Canceled");

    // The lambda captures copies and not this, since the thread object may be gone when it runs.
    // The weak reference is tested on the message thread, just before use.
    juce::MessageManager::callAsync([owner = mOwner, number = mDownloadNumber, message] {
        if (auto* target = owner.get())
            target->DeliverResult(number, Job::Download, message, {});
    });
}

juce::String DownloaderWithProgress::DownloaderThread::Download()
{
    const auto downloading = TRANS("Downloading...");
    mStatusLabel.SetTextAsync(downloading, juce::dontSendNotification);

    // Each posted text costs a message, so only texts that differ from the last one are posted;
    // the byte count shown changes far less often than chunks arrive.
    juce::String lastText = downloading;
    const auto result = mDownload.Run(mAddress, GetDownloadOptions(), mBlock,
                                      [&](juce::int64 received, juce::int64 total) {
                                          // The size text is rounded to one decimal: 1,572,864
                                          // bytes and 16,384 bytes more both read "1.5 MB", so the
                                          // second chunk posts nothing.
                                          const auto text = downloading + " "
                                                            + juce::File::descriptionOfSizeInBytes(received);
                                          if (text != lastText)
                                          {
                                              mStatusLabel.SetTextAsync(text, juce::dontSendNotification);
                                              lastText = text;
                                          }
                                          // Converting before dividing keeps the fraction: 1 MiB
                                          // of 4 MiB gives 0.25, where integer division would stay
                                          // at 0 until the end.
                                          mProgressBar.SetProgress(float(received) / float(total));
                                      });

    switch (result.status)
    {
    case HttpDownload::Status::Succeeded:
        return {};
    case HttpDownload::Status::Canceled:
        return TRANS("Canceled");
    case HttpDownload::Status::AddressRefused:
    case HttpDownload::Status::ConnectionFailed:
    case HttpDownload::Status::BadStatus:
    case HttpDownload::Status::Incomplete:
    case HttpDownload::Status::TooLarge:
        break;
    }
    // An empty text would mean success to DeliverResult, so a failure must return something
    // non-empty.
    const auto message = GetFailureMessage(mAddress);
    return message.isNotEmpty() ? message : juce::String("Unknown Error");
}

// Runs on the thread that signals, the message thread for the Cancel button, while Download() may
// still be inside mDownload.Run() on the worker.
void DownloaderWithProgress::DownloaderThread::exitSignalSent()
{
    mDownload.Cancel();
}

DownloaderWithProgress::FileThread::FileThread(DownloaderWithProgress& owner, int downloadNumber, Job job,
                                               const juce::File& file, juce::MemoryBlock& block,
                                               AsyncLabel& statusLabel, ProgressBarComponent& progressBar)
    : juce::Thread("ImageFile"), mOwner(&owner), mDownloadNumber(downloadNumber), mJob(job), mFile(file),
      mBlock(block), mStatusLabel(statusLabel), mProgressBar(progressBar)
{
}

DownloaderWithProgress::FileThread::~FileThread()
{
    // Waits here, not in a base class, because run() uses mFile, mJob and the references until it
    // returns.
    StopThreadAndWait(*this);
}

void DownloaderWithProgress::FileThread::run()
{
    mProgressBar.SetProgress(0.0f);
    const auto doing = mJob == Job::ReadFile ? TRANS("Loading...") : TRANS("Saving...");
    juce::String lastText = doing;
    const auto progress = [&](juce::int64 done, juce::int64 total) {
        // Only texts that differ from the last one are posted: each costs a message.
        const auto text = doing + " " + juce::File::descriptionOfSizeInBytes(done);
        if (text != lastText)
        {
            mStatusLabel.SetTextAsync(text, juce::dontSendNotification);
            lastText = text;
        }
        mProgressBar.SetProgress(float(done) / float(total));
    };
    // No exit listener is needed here: the file operation asks this function whether to stop.
    const auto stop = [this] { return threadShouldExit(); };

    const auto outcome = mJob == Job::ReadFile
                             ? SavedImageFile::Read(mFile, mBlock, progress, stop)
                             : SavedImageFile::Write(mFile, mBlock.getData(), mBlock.getSize(), progress, stop);
    // Empty stays the result for Done, even if a cancel arrived after the last piece; unlike a
    // download, a finished read or write is reported as finished.
    juce::String message;
    if (outcome == SavedImageFile::Outcome::Stopped)
        message = TRANS("Canceled");
    else if (outcome != SavedImageFile::Outcome::Done)
        message = mJob == Job::ReadFile ? GetLoadFailureMessage(mFile, outcome) : juce::String("failed");

    // DeliverResult deletes this thread object while it still uses message and file, so both must
    // be copies held by the lambda.
    juce::MessageManager::callAsync([owner = mOwner, number = mDownloadNumber, job = mJob, message, file = mFile] {
        if (auto* target = owner.get())
            target->DeliverResult(number, job, message, file);
    });
}

DownloaderWithProgress::DownloadProgressPopup::DownloadProgressPopup(DownloaderWithProgress& owner,
                                                                     const juce::String& title,
                                                                     const juce::String& status)
    : OverlayDialogComponent({}, juce::Font(), juce::Justification::centred, false, false, false),
      mTitleLabel(title, title), mStatusLabel("Downloading...", status),
      mProgressBar("Progress Bar"), mCancelButton(TRANS("Cancel")), mOwner(owner)
{
    mDialogBounds.setSize(410, 195);

    mTitleLabel.setFont(CommonLookAndFeel::GetLocalizedFont(20.0f));
    mTitleLabel.setJustificationType(juce::Justification::centred);
    CommonLookAndFeel::LocalizeFont(&mStatusLabel);
    mStatusLabel.setJustificationType(juce::Justification::centred);
    mCancelButton.setWantsKeyboardFocus(false);
    // Only signals and does not wait, so the message thread stays responsive. The popup remains
    // until the worker's "Canceled" result is delivered. The null test covers a click after the
    // thread has been released.
    mCancelButton.onClick = [this] {
        if (mOwner.mDownloadThread != nullptr)
            mOwner.mDownloadThread->signalThreadShouldExit();
    };

    for (auto* child : std::initializer_list<juce::Component*>{&mTitleLabel, &mStatusLabel, &mProgressBar,
                                                               &mCancelButton})
        addAndMakeVisible(child);
}

DownloaderWithProgress::DownloadProgressPopup::~DownloadProgressPopup()
{
    setLookAndFeel(nullptr);
}

void DownloaderWithProgress::DownloadProgressPopup::resized()
{
    OverlayDialogComponent::resized();

    auto area = mDialogBounds.reduced(mSideMargin, mBottomMargin);
    // Cuts the next strip off the top, limited to the height left, so a box that is too small
    // yields flat strips instead of negative sizes.
    const auto take = [&area](int height) { return area.removeFromTop(juce::jlimit(0, area.getHeight(), height)); };

    // The strips and gaps add up to 10 + 24 + 20 + 20 + 20 + 8 + 30 + 22 = 154 pixels. In a box
    // 195 high they fit uncut while mBottomMargin, taken off at top and bottom, is at most 20.
    // Adding a row means raising the height set in the constructor.
    take(10);
    mTitleLabel.setBounds(take(24));
    take(20);
    mStatusLabel.setBounds(take(20));
    take(20);
    mProgressBar.setBounds(take(8).reduced(20, 0));
    take(30);
    mCancelButton.setBounds(take(22).withSizeKeepingCentre(80, 22));
}
} // namespace Calliven::Common
