// Install page base: widgets, state changes on the message thread, worker start and stop.
#include "UpdaterInstallComponentBase.h"

#include "ApplicationContext.h"
#include "AsyncLabel.h"
#include "CommonLookAndFeel.h"
#include "ProgressBarComponent.h"
#include "Restore/InstallStateTable.h"
#include "UpdaterHeaderComponent.h"

namespace Calliven::Common
{
// The page is passed twice: RestoreWorker reaches it through InstallPageAccess, while
// mInstallComponent gives subclasses the full component.
UpdaterInstallComponentBase::UpdaterThread::UpdaterThread(ApplicationContext* context,
                                                          UpdaterInstallComponentBase* installComponent)
    : juce::Thread("UpdaterThread"), RestoreWorker(*installComponent), mContext(context),
      mInstallComponent(installComponent)
{
}

void UpdaterInstallComponentBase::UpdaterThread::run()
{
    Run();
}

UpdaterInstallComponentBase::UpdaterInstallComponentBase(const juce::String& componentName, ApplicationContext* context,
                                                         UpdaterHeaderComponent* header)
    : juce::Component(componentName), mContext(context), mHeader(header)
{
    mMessageLabel = std::make_unique<AsyncLabel>("Message", TRANS("Please wait"));
    mMessageLabel->setFont(CommonLookAndFeel::GetLocalizedFont(20.0f));
    mMessageLabel->setJustificationType(juce::Justification::centred);

    mStartButton = std::make_unique<juce::TextButton>(TRANS("Start"));
    mStartButton->setColour(juce::TextButton::buttonColourId, CommonLookAndFeel::BlueSelectionColor);
    mStartButton->setColour(juce::TextButton::textColourOffId, juce::Colours::white.withAlpha(juce::uint8(0xcc)));
    mCancelButton = std::make_unique<juce::TextButton>(TRANS("Cancel"));

    addAndMakeVisible(*mMessageLabel);
    addAndMakeVisible(*mStartButton);
    addAndMakeVisible(*mCancelButton);
    mStartButton->addListener(this);
    mCancelButton->addListener(this);

    mProgressBar = std::make_unique<ProgressBarComponent>("Progress Bar");
    addChildComponent(*mProgressBar);

    // Creates the page's weak-reference anchor here, on the message thread, so workers only
    // ever copy it.
    juce::Component::SafePointer<UpdaterInstallComponentBase> anchor(this);
}

UpdaterInstallComponentBase::~UpdaterInstallComponentBase()
{
    // Subclass members are already destroyed at this point, so a subclass whose worker uses its
    // own members has to call StopWorker in its own destructor.
    StopWorker();
}

void UpdaterInstallComponentBase::SetThread(std::unique_ptr<UpdaterThread> thread)
{
    jassert(mThread == nullptr);
    mThread = std::move(thread);
}

void UpdaterInstallComponentBase::paint(juce::Graphics& g)
{
    g.fillAll(CommonLookAndFeel::DarkBackgroundColor);
}

void UpdaterInstallComponentBase::buttonClicked(juce::Button* button)
{
    if (button == mStartButton.get())
    {
        // The shown state is about to change (a new image, a worker's result): a click on
        // its Start must not replace that change, or an image could be installed unvalidated.
        if (isUpdatePending())
            return;
        // A state without a Start action yields an empty optional, and the click is ignored.
        if (const auto request = GetStartButtonRequest(mState.load()))
        {
            // Cleared when the install is requested, not when it starts, so that a Cancel
            // arriving before the worker runs is still honoured.
            if (*request == InstallState::Transferring)
                mThread->SetAbortRequested(false);
            RequestState(*request);
        }
    }
    else if (button == mCancelButton.get())
    {
        // This only raises the abort flag, so the worker may still be running when mOnFinished is
        // called. A handler that releases or replaces the image bytes must call StopWorker first.
        CancelIfRunning();
        if (mOnFinished)
            mOnFinished(mState.load() == InstallState::InstallComplete);
    }
}

void UpdaterInstallComponentBase::Launch(const char* data, int64_t size)
{
    // The order matters. The image fields are plain members, so the old worker must have ended
    // before they are written. The abort flag is cleared only after that wait, or the old worker
    // could miss the request. Raising the generation after the wait makes every text the old run
    // posted outdated, and Validating overwrites any state it left pending.
    StopWorker();
    ++mLaunchGeneration;
    mImageData = data;
    mImageSize = size;
    mThread->SetAbortRequested(false);
    RequestState(InstallState::Validating);
}

void UpdaterInstallComponentBase::CancelIfRunning()
{
    // Returns without waiting. The flag stays set until Launch, or a Start click that requests
    // Transferring, clears it.
    mThread->SetAbortRequested(true);
}

void UpdaterInstallComponentBase::StopWorker()
{
    if (mThread == nullptr)
        return;
    // The worker polls the flag between chunks, pauses and device-search passes; the wait
    // is unbounded because killing it would leave the page's data half written.
    mThread->SetAbortRequested(true);
    // This blocks the message thread, so a worker must never wait for that thread itself; state
    // requests and message texts are therefore posted. The call returns at once when no worker is
    // running.
    mThread->waitForThreadToExit(-1);
}

void UpdaterInstallComponentBase::handleAsyncUpdate()
{
    HandlePendingStateChange();
}

namespace
{
void Apply(juce::Component& component, WidgetChange change)
{
    if (change != WidgetChange::Unchanged)
        component.setVisible(change == WidgetChange::Show);
}

void SetButtonText(juce::Button& button, const std::optional<juce::String>& text)
{
    if (text && button.getButtonText() != *text)
        button.setButtonText(*text);
}
} // namespace

void UpdaterInstallComponentBase::HandlePendingStateChange()
{
    // Requests share one slot: if two arrive before this runs, only the later one is applied. The
    // rest of the method uses mState, so a request made meanwhile cannot mix two states; it
    // triggers another update instead.
    mState = mPendingState.load();
    const auto changes = GetInstallStateChanges(mState.load());

    if (changes.mMessage)
        mMessageLabel->setText(*changes.mMessage, juce::dontSendNotification);
    Apply(*mMessageLabel, changes.mMessageLabel);
    SetButtonText(*mCancelButton, changes.mCancelText);
    Apply(*mCancelButton, changes.mCancelButton);
    SetButtonText(*mStartButton, changes.mStartText);
    Apply(*mStartButton, changes.mStartButton);
    if (changes.mResetProgress)
        mProgressBar->SetProgress(0.0f);
    // Set on every change, not just on failure, so that leaving InstallFailed also removes the
    // failed look.
    mProgressBar->SetFailed(mState.load() == InstallState::InstallFailed);
    Apply(*mProgressBar, changes.mProgressBar);
    if (changes.mBusy)
        SetBusy(*changes.mBusy);

    // Changing a button's visibility does not lay out the page again, and ResizeOkCancelButtons
    // places buttons by which of them are visible, so this follows the changes above.
    resized();

    // Comes last so that the new worker finds mState and the widgets already in the state it was
    // started for.
    if (changes.mStartWorker)
        StartWorker();
}

void UpdaterInstallComponentBase::StartWorker()
{
    // A run that has just requested its last state may still be returning; starting a
    // running thread would do nothing and lose this run, so let it end first.
    mThread->waitForThreadToExit(-1);
    mThread->startThread();
}

void UpdaterInstallComponentBase::SetBusy(bool busy)
{
    if (mContext == nullptr)
        return;
    // The flag is written before the notification, so commands that refresh their status read the
    // new value.
    mContext->mIsBusy = busy;
    if (mContext->mCommandManager != nullptr)
        mContext->mCommandManager->commandStatusChanged();
}

void UpdaterInstallComponentBase::ResizeOkCancelButtons(const juce::Rectangle<int>& row)
{
    const bool startVisible = mStartButton->isVisible();
    const bool cancelVisible = mCancelButton->isVisible();
    const int x = row.getX(), y = row.getY(), w = row.getWidth();

    if (startVisible && cancelVisible)
    {
        // Start takes its width first and Cancel gets what is left, up to 100. A row 300 wide
        // holds both at 100, at opposite ends; at 150 Cancel shrinks to 50, and at 80 Start fills
        // the row and Cancel has no width. A single visible button is centred instead, starting
        // 100 pixels in for a width of 300.
        const int startWidth = std::min(w, 100);
        mStartButton->setBounds(x + w - startWidth, y, startWidth, 25);
        mCancelButton->setBounds(x, y, std::min(w - startWidth, 100), 25);
    }
    else if (startVisible || cancelVisible)
    {
        (startVisible ? mStartButton : mCancelButton)->setBounds(x + (w - 100) / 2, y, 100, 25);
    }
}

void UpdaterInstallComponentBase::RequestState(InstallState state)
{
    // Stored before the trigger, so the update it causes cannot read an older value.
    mPendingState = state;
    triggerAsyncUpdate();
}

void UpdaterInstallComponentBase::SetMessageText(const juce::String& text)
{
    // Taken on the calling thread when the text is posted and compared when it is delivered. A
    // text posted under generation 1 is dropped if Launch has raised the count to 2 by then. The
    // SafePointer covers a page deleted in between.
    const uint32_t generation = mLaunchGeneration.load();
    juce::MessageManager::callAsync(
        [page = juce::Component::SafePointer<UpdaterInstallComponentBase>(this), generation, text] {
            if (page != nullptr && page->mLaunchGeneration.load() == generation)
                page->mMessageLabel->setText(text, juce::dontSendNotification);
        });
}

void UpdaterInstallComponentBase::SetProgress(float fraction)
{
    mProgressBar->SetProgress(fraction);
}

void UpdaterInstallComponentBase::SetDeviceName(const juce::String& name)
{
    {
        // The lock covers only the store and is released before the header is called, so no other
        // component's code runs while it is held.
        std::lock_guard<std::mutex> lock(mTextLock);
        mDeviceName = name;
    }
    if (mHeader != nullptr)
        mHeader->SetDeviceName(name);
}

void UpdaterInstallComponentBase::SetVersionToInstall(const juce::String& version)
{
    {
        std::lock_guard<std::mutex> lock(mTextLock);
        mVersionToInstall = version;
    }
    if (mHeader != nullptr)
        mHeader->SetVersionToInstall(version);
}

juce::String UpdaterInstallComponentBase::GetDeviceName() const
{
    // The returned copy is made under the lock, so the caller's string is unaffected by a later
    // SetDeviceName from another thread.
    std::lock_guard<std::mutex> lock(mTextLock);
    return mDeviceName;
}

juce::String UpdaterInstallComponentBase::GetVersionToInstall() const
{
    std::lock_guard<std::mutex> lock(mTextLock);
    return mVersionToInstall;
}
} // namespace Calliven::Common
