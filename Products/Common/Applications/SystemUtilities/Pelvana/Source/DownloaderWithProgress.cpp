// The download mix-in, its worker thread and its popup; see DownloaderWithProgress.h.
#include "DownloaderWithProgress.h"

#include "CommonLookAndFeel.h"
#include "Network/WorkerThreadStop.h"

namespace Calliven::Common
{
DownloaderWithProgress::DownloaderWithProgress() : mDownloadData(std::make_unique<juce::MemoryBlock>()) {}

DownloaderWithProgress::~DownloaderWithProgress()
{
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
    options.requireLength = true;
    options.maxBytes = kMaxImageBytes;
    return options;
}

juce::String DownloaderWithProgress::GetFailureMessage(const juce::String& address)
{
    return TRANS("Failed to download from") + ": " + address;
}

void DownloaderWithProgress::StartDownload(juce::Component* parent, juce::String title, juce::String address)
{
    jassert(juce::MessageManager::existsAndIsCurrentThread());
    mDownloadThread.reset();

    mDownloadData = std::make_unique<juce::MemoryBlock>();

    mPopup = std::make_unique<DownloadProgressPopup>(*this, title);
    mPopup->setBounds(0, 0, parent->getWidth(), parent->getHeight());
    mPopup->ShowDialog(parent, nullptr);

    mDownloadThread = std::make_unique<DownloaderThread>(*this, ++mDownloadNumber, address, *mDownloadData,
                                                         mPopup->mStatusLabel, mPopup->mProgressBar);
    mDownloadThread->startThread();
}

void DownloaderWithProgress::StopDownload()
{
    if (mDownloadThread != nullptr)
        StopThreadAndWait(*mDownloadThread);
}

void DownloaderWithProgress::DeliverResult(int downloadNumber, const juce::String& message)
{
    // A result still queued from a download that was stopped and replaced belongs to nobody.
    if (downloadNumber != mDownloadNumber)
        return;

    mDownloadThread.reset(); // its run has returned or is returning

    if (mPopup != nullptr)
        mPopup->CloseOverlay();

    if (message.isEmpty())
        NotifyDownloadComplete();
    else if (message != TRANS("Canceled"))
        juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, TRANS("Download Failed"),
                                               message, {}, nullptr, nullptr);
}

DownloaderWithProgress::DownloaderThread::DownloaderThread(DownloaderWithProgress& owner, int downloadNumber,
                                                           const juce::String& address, juce::MemoryBlock& block,
                                                           AsyncLabel& statusLabel, ProgressBarComponent& progressBar)
    : juce::Thread("Downloader"), mOwner(&owner), mDownloadNumber(downloadNumber), mAddress(address), mBlock(block),
      mStatusLabel(statusLabel), mProgressBar(progressBar)
{
    addListener(this);
}

DownloaderWithProgress::DownloaderThread::~DownloaderThread()
{
    StopThreadAndWait(*this);
    removeListener(this);
}

void DownloaderWithProgress::DownloaderThread::run()
{
    mProgressBar.SetProgress(0.0f);
    auto message = Download();
    if (message.isEmpty() && threadShouldExit())
        message = TRANS("Canceled");

    juce::MessageManager::callAsync([owner = mOwner, number = mDownloadNumber, message] {
        if (auto* target = owner.get())
            target->DeliverResult(number, message);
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
                                          const auto text = downloading + " "
                                                            + juce::File::descriptionOfSizeInBytes(received);
                                          if (text != lastText)
                                          {
                                              mStatusLabel.SetTextAsync(text, juce::dontSendNotification);
                                              lastText = text;
                                          }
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
    const auto message = GetFailureMessage(mAddress);
    return message.isNotEmpty() ? message : juce::String("Unknown Error");
}

void DownloaderWithProgress::DownloaderThread::exitSignalSent()
{
    mDownload.Cancel();
}

DownloaderWithProgress::DownloadProgressPopup::DownloadProgressPopup(DownloaderWithProgress& owner,
                                                                     const juce::String& title)
    : OverlayDialogComponent({}, juce::Font(), juce::Justification::centred, false, false, false),
      mTitleLabel(title, title), mStatusLabel("Downloading...", TRANS("Downloading...")),
      mProgressBar("Progress Bar"), mCancelButton(TRANS("Cancel")), mOwner(owner)
{
    mDialogBounds.setSize(410, 195);

    mTitleLabel.setFont(CommonLookAndFeel::GetLocalizedFont(20.0f));
    mTitleLabel.setJustificationType(juce::Justification::centred);
    CommonLookAndFeel::LocalizeFont(&mStatusLabel);
    mStatusLabel.setJustificationType(juce::Justification::centred);
    mCancelButton.setWantsKeyboardFocus(false);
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
    const auto take = [&area](int height) { return area.removeFromTop(juce::jlimit(0, area.getHeight(), height)); };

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
