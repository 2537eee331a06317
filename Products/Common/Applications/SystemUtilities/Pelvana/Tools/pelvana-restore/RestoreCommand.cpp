// The install page's worker (RestoreWorker) over a page stand-in that prints: validation
// (ValidateRestoreImage), then installation (RunUsbBootInstall). States requested by the worker
// apply at once, as there is no message thread.
#include "RestoreCommand.h"

#include "Restore/RestoreImageValidation.h"
#include "Restore/UsbBootInstall.h"

#include <juce_core/juce_core.h>

#include <iostream>
#include <mutex>
#include <thread>

namespace Calliven::Common
{
namespace
{
constexpr const char* kUsage =
    "usage: pelvana-restore IMAGE.zip\n"
    "Validates the restore image IMAGE.zip, boots the instrument waiting in USB boot\n"
    "mode, then writes, verifies and unmounts the restore files on its volume.\n";

// Keeps the state in an atomic of its own, while the texts and the last percentage share mLock.
// RunRestoreCommand drives the worker by setting the state here before each run and reading it
// back afterwards.
class HeadlessPage : public InstallPageAccess
{
  public:
    HeadlessPage(const juce::MemoryBlock& image, std::ostream& out) : mImage(image), mOut(out) {}

    // The pointer stays valid only while the caller's memory block lives unchanged, since the page
    // holds a reference and no copy.
    const char* GetImageData() const override { return static_cast<const char*>(mImage.getData()); }
    int64_t GetImageSize() const override { return static_cast<int64_t>(mImage.getSize()); }
    InstallState GetState() const override { return mState.load(); }
    void RequestState(InstallState state) override { mState.store(state); }
    void SetState(InstallState state) { mState.store(state); }

    void SetMessageText(const juce::String& text) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Kept as well as printed, because RunRestoreCommand repeats the last text on the error
        // stream when the run fails.
        mLastMessage = text.toStdString();
        mOut << mLastMessage << std::endl;
    }

    void SetProgress(float fraction) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        const int percent = juce::jlimit(0, 100, static_cast<int>(fraction * 100.0f));
        // Prints a multiple of ten once while it repeats: 0.20 prints 20%, 0.204 is still 20 and
        // prints nothing, 0.25 is only remembered. A jump from 19 to 21 prints no line for 20.
        if (percent != mLastPercent && (percent % 10 == 0))
            mOut << "  [" << percent << "%]" << std::endl;
        mLastPercent = percent;
    }

    std::string GetLastMessage() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mLastMessage;
    }

  private:
    const juce::MemoryBlock& mImage;
    std::ostream& mOut;
    std::atomic<InstallState> mState{InstallState::Validating};
    mutable std::mutex mLock;
    std::string mLastMessage;
    // Starts outside 0 to 100 so that a first report of 0% is printed.
    int mLastPercent = -1;
};

class HeadlessTarget : public RestoreImageTarget
{
  public:
    explicit HeadlessTarget(std::ostream& out) : mOut(out) {}
    void SetVersionToInstall(const juce::String& version) override
    {
        mOut << "Version: " << version << std::endl;
    }
    void SetDeviceName(const juce::String& name) override { mOut << "Product: " << name << std::endl; }
    void SetInstructions(const juce::String&, const juce::String&) override {}
    void AddIncompatibleProducts(const juce::String& names) override
    {
        mOut << "Not for: " << names << std::endl;
    }
    void SetInstructionsPicture(const juce::Image&) override {}

  private:
    std::ostream& mOut;
};

// Holds references to the target and the settings, so both must outlive the worker.
class HeadlessWorker : public RestoreWorker
{
  public:
    HeadlessWorker(HeadlessPage& page, RestoreSleeper& sleeper, RestoreImageTarget& target,
                   const UsbRestoreSettings& settings)
        : RestoreWorker(page, sleeper), mTarget(target), mSettings(settings)
    {
    }

    juce::String DoValidateZipFile(juce::ZipFile& image) override
    {
        return ValidateRestoreImage(image, *this, mTarget, false);
    }
    juce::String DoInstall(juce::ZipFile& image) override
    {
        return RunUsbBootInstall(image, *this, mSettings);
    }

  private:
    RestoreImageTarget& mTarget;
    const UsbRestoreSettings& mSettings;
};
} // namespace

int RunRestoreCommand(const std::vector<std::string>& arguments, const std::atomic<bool>& abort,
                      const RestoreCommandEnvironment& environment)
{
    std::ostream& out = environment.mOut != nullptr ? *environment.mOut : std::cout;
    std::ostream& err = environment.mErr != nullptr ? *environment.mErr : std::cerr;
    // The empty check comes before the look at the first character. A leading dash is taken for an
    // option, so "-h" gives the usage text, and an image named "-a.zip" has to be passed as
    // "./-a.zip".
    if (arguments.size() != 1 || arguments[0].empty() || arguments[0][0] == '-')
    {
        err << kUsage;
        return RestoreCommandUsage;
    }

    juce::MemoryBlock image;
    // A relative name is resolved against the working directory; an absolute path is taken as it
    // is.
    const juce::File imageFile = juce::File::getCurrentWorkingDirectory().getChildFile(arguments[0]);
    if (!imageFile.existsAsFile() || !imageFile.loadFileAsData(image))
    {
        err << "pelvana-restore: cannot read " << arguments[0] << "\n";
        return RestoreCommandUsage;
    }

    HeadlessPage page(image, out);
    HeadlessTarget target(out);
    RestoreSleeper& sleeper =
        environment.mSleeper != nullptr ? *environment.mSleeper : RestoreSleeper::GetRealTime();
    // A copy, because the environment is const and mLog is replaced below; a log function set by
    // the caller is not used.
    UsbRestoreSettings settings = environment.mSettings;
    std::mutex logLock;
    settings.mLog = [&](const std::string& line, bool isError)
    {
        std::lock_guard<std::mutex> lock(logLock);
        (isError ? err : out) << "  " << line << std::endl;
    };
    HeadlessWorker worker(page, sleeper, target, settings);

    // `abort` may be set from a signal handler: pass it on to the worker's own flag.
    std::atomic<bool> finished{false};
    // From here on every return must go through finish, since destroying a std::thread that has
    // not been joined terminates the program.
    std::thread forwarder(
        [&]
        {
            while (!finished.load())
            {
                if (abort.load())
                    worker.SetAbortRequested(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    const auto finish = [&](int status)
    {
        // Must be set before the join, or the forwarder would loop forever and the join never
        // return. The wait is about one 10 ms sleep at most.
        finished = true;
        forwarder.join();
        return status;
    };

    // Passes on an abort set before the start without waiting for the forwarder's first poll.
    worker.SetAbortRequested(abort.load());
    page.SetState(InstallState::Validating);
    worker.Run();
    // Installation starts only if validation left the page in ReadyToInstall; any other state
    // falls through to the result checks below.
    if (page.GetState() == InstallState::ReadyToInstall && !worker.IsAbortRequested())
    {
        page.SetState(InstallState::Transferring);
        worker.Run();
    }

    // Tested before the abort flags, so a Ctrl-C that arrives after the installation has completed
    // still gives status 0, not 130.
    if (page.GetState() == InstallState::InstallComplete)
    {
        out << "Restore complete." << std::endl;
        return finish(RestoreCommandSucceeded);
    }
    // Reads abort directly too, because the forwarder may not have copied it to the worker yet.
    if (worker.IsAbortRequested() || abort.load())
    {
        err << "pelvana-restore: aborted" << std::endl;
        return finish(RestoreCommandAborted);
    }
    err << page.GetLastMessage() << std::endl;
    return finish(RestoreCommandFailed);
}
} // namespace Calliven::Common
