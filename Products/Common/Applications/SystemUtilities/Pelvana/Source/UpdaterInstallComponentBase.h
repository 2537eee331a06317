// The install page of the restore framework: message line, progress bar, Start and Cancel,
// a six-state machine and one worker thread ("UpdaterThread") that first validates a
// restore image held in memory and later installs it. Worker and message thread meet only
// through the pending state (applied on the message thread), atomics and posted updates.
#pragma once

#include "Restore/InstallPageAccess.h"
#include "Restore/InstallState.h"
#include "Restore/RestoreWorker.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace Calliven::Common
{
class ApplicationContext;
class AsyncLabel;
class ProgressBarComponent;
class UpdaterHeaderComponent;

class UpdaterInstallComponentBase : public juce::Component,
                                    public juce::Button::Listener,
                                    public juce::AsyncUpdater,
                                    public InstallPageAccess
{
public:
    /** The page's worker: a juce::Thread named "UpdaterThread" running RestoreWorker::Run.
        Subclasses supply the validation and the installation. */
    class UpdaterThread : public juce::Thread, public RestoreWorker
    {
    public:
        UpdaterThread(ApplicationContext* context, UpdaterInstallComponentBase* installComponent);
        void run() override;

    protected:
        ApplicationContext* mContext;
        UpdaterInstallComponentBase* mInstallComponent;
    };

    /** Message thread. The state starts as ReadyToInstall; nothing runs until Launch. The
        subclass supplies the worker with SetThread in its constructor. */
    UpdaterInstallComponentBase(const juce::String& componentName, ApplicationContext* context,
                                UpdaterHeaderComponent* header);
    /** Stops a running worker (abort request, then wait) before anything it uses goes. */
    ~UpdaterInstallComponentBase() override;

    void paint(juce::Graphics& g) override;
    void buttonClicked(juce::Button* button) override;

    /** Message thread. Validates `data` (`size` bytes, not copied) on the worker: a running
        worker is first asked to stop and waited for, so the previous bytes are no longer read
        once this returns and no result of the previous image reaches the page. The bytes must
        stay valid until the next Launch, StopWorker or the page's destruction. */
    virtual void Launch(const char* data, int64_t size);

    /** Message thread. Asks the worker to stop at its next abort poll. */
    virtual void CancelIfRunning();

    void handleAsyncUpdate() override;

    /** Message thread. Applies the pending state (see InstallStateTable); subclasses call it
        first and then add their own changes. */
    virtual void HandlePendingStateChange();

    /** Message thread. Places the visible buttons in `row` (height used: 25). */
    void ResizeOkCancelButtons(const juce::Rectangle<int>& row);

    /** Any thread. Store the text and pass it to the header's line. */
    void SetDeviceName(const juce::String& name);
    void SetVersionToInstall(const juce::String& version);
    juce::String GetDeviceName() const;
    juce::String GetVersionToInstall() const;

    /** Message thread. Asks a running worker to stop and waits for it; afterwards the page no
        longer reads the image bytes. Call before releasing them. */
    void StopWorker();

    // InstallPageAccess: the worker's view of the page (any thread).
    const char* GetImageData() const override { return mImageData; }
    int64_t GetImageSize() const override { return mImageSize; }
    InstallState GetState() const override { return mState.load(); }
    void RequestState(InstallState state) override;
    void SetMessageText(const juce::String& text) override;
    void SetProgress(float fraction) override;

    UpdaterThread& GetThread() const noexcept { return *mThread; }
    AsyncLabel& GetMessageLabel() const noexcept { return *mMessageLabel; }
    juce::TextButton& GetStartButton() const noexcept { return *mStartButton; }
    juce::TextButton& GetCancelButton() const noexcept { return *mCancelButton; }
    ProgressBarComponent& GetProgressBar() const noexcept { return *mProgressBar; }

    /** Called when the user leaves the page; true when the state is InstallComplete. */
    std::function<void(bool)> mOnFinished;

protected:
    /** Takes the worker; once, from the subclass's constructor. */
    void SetThread(std::unique_ptr<UpdaterThread> thread);

    ApplicationContext* mContext;
    UpdaterHeaderComponent* mHeader;
    std::unique_ptr<AsyncLabel> mMessageLabel;
    std::unique_ptr<juce::TextButton> mStartButton;
    std::unique_ptr<juce::TextButton> mCancelButton;
    std::unique_ptr<ProgressBarComponent> mProgressBar;
    std::unique_ptr<UpdaterThread> mThread;
    std::atomic<InstallState> mState { InstallState::ReadyToInstall };
    std::atomic<InstallState> mPendingState { InstallState::Validating };
    // Written by Launch only while no worker runs; the worker reads them after its start.
    const char* mImageData = nullptr;
    int64_t mImageSize = 0;
    mutable std::mutex mTextLock;   // guards the two texts below
    juce::String mDeviceName;
    juce::String mVersionToInstall;

private:
    void StartWorker();
    void SetBusy(bool busy);

    // Counts launches; texts posted by a worker of an earlier launch are dropped.
    std::atomic<uint32_t> mLaunchGeneration { 0 };

    JUCE_DECLARE_NON_COPYABLE(UpdaterInstallComponentBase)
};
} // namespace Calliven::Common
