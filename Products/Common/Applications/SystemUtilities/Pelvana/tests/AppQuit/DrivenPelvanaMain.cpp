// The restore utility as the program tests start it: the real application, with the product
// list address (PELVANA_TEST_PRODUCT_LIST), the answer of both file choosers
// (PELVANA_TEST_CHOSEN) and a first action (PELVANA_TEST_ROW: the title of the row to select
// once the rows are shown; PELVANA_TEST_ACTION: "select", "save" or nothing) taken from the
// environment. It prints "rows shown" and then the action on standard output as it goes.
// With PELVANA_TEST_HOLD_SAVE set, the flush of the file a save writes into the chosen folder
// waits until the saving thread is asked to stop (printing "save held" first), so a quit
// request always meets the save under way, however the machine schedules the program.
#include "Network/RemoteAddressPolicy.h"
#include "Source/PelvanaApplication.h"
#include "Source/PelvanaMainComponent.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

using namespace Calliven::Common;

namespace
{
juce::String Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? juce::String::fromUTF8(value) : juce::String();
}

// The folder a held save writes into, resolved as the kernel names open files; empty when no
// save is to be held.
const juce::String& HeldSaveFolder()
{
    static const juce::String folder = [] {
        char resolved[PATH_MAX];
        const auto chosen = Environment("PELVANA_TEST_CHOSEN");
        if (Environment("PELVANA_TEST_HOLD_SAVE").isEmpty() || realpath(chosen.toRawUTF8(), resolved) == nullptr)
            return juce::String();
        return juce::String::fromUTF8(resolved);
    }();
    return folder;
}

// Whether fd is a file directly inside the held save's folder.
bool IsInHeldSaveFolder(int fd)
{
    if (HeldSaveFolder().isEmpty())
        return false;
    char path[PATH_MAX];
    const auto link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), path, sizeof(path) - 1);
    if (length <= 0)
        return false;
    path[length] = 0;
    return juce::File(juce::String::fromUTF8(path)).getParentDirectory().getFullPathName() == HeldSaveFolder();
}

// Selects the named row once the page shows its rows, then clicks Select or Save.
class FirstAction : private juce::Timer
{
  public:
    FirstAction(PelvanaMainComponent& main, juce::String row, juce::String action)
        : mMain(&main), mRow(std::move(row)), mAction(std::move(action))
    {
        startTimer(20);
    }
    ~FirstAction() override { stopTimer(); }

  private:
    void timerCallback() override
    {
        if (mMain == nullptr)
            return stopTimer();
        auto& page = *mMain->mSelectPage;
        auto& model =
            *static_cast<PelvanaMainComponent::SelectProductComponent::ProductModel*>(page.mModel.get());
        for (int row = 0; row < model.getNumRows(); ++row)
        {
            if (model.GetTitleForVersionInfo(model.GetRow(row)) != mRow)
                continue;
            stopTimer();
            std::cout << "rows shown" << std::endl;
            page.mList->selectRow(row);
            std::cout << "action " << mAction << std::endl;
            if (mAction == "select")
                page.SelectAction();
            else if (mAction == "save")
                page.SaveAction();
            return;
        }
    }

    juce::Component::SafePointer<PelvanaMainComponent> mMain;
    juce::String mRow;
    juce::String mAction;
};

class DrivenApplication : public PelvanaApplication
{
  public:
    /** True: every test starts its own program, so none takes the machine-wide lock. */
    bool moreThanOneInstanceAllowed() override { return true; }

    juce::Component* CreateMainComponent() override
    {
        RemoteAddressPolicy::SetLoopbackHttpAllowed(true);
        auto* main = new PelvanaMainComponent(mContext.get(), Environment("PELVANA_TEST_PRODUCT_LIST"));
        const auto chosenPath = Environment("PELVANA_TEST_CHOSEN");
        const auto chosen = juce::File::isAbsolutePath(chosenPath) ? juce::File(chosenPath) : juce::File();
        main->mSelectPage->mOnChooseSavedFile = [chosen](const juce::File&) { return chosen; };
        main->mSelectPage->mOnChooseSaveFolder = [chosen](const juce::File&) { return chosen; };
        mFirstAction = std::make_unique<FirstAction>(*main, Environment("PELVANA_TEST_ROW"),
                                                     Environment("PELVANA_TEST_ACTION"));
        return main;
    }

    void shutdown() override
    {
        mFirstAction.reset();
        PelvanaApplication::shutdown();
    }

  private:
    std::unique_ptr<FirstAction> mFirstAction;
};
} // namespace

// The flush a save ends its writing with (the file output stream's): held on the saving thread
// until it is asked to stop, then done as the system does it. Every other flush goes through.
extern "C" int fsync(int fd)
{
    if (juce::Thread::getCurrentThread() != nullptr && IsInHeldSaveFolder(fd))
    {
        std::cout << "save held" << std::endl;
        while (!juce::Thread::currentThreadShouldExit())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

START_JUCE_APPLICATION(DrivenApplication)
