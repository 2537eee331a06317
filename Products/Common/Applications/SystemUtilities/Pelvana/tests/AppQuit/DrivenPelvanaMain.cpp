// The restore utility as the program tests start it: the real application, with the product
// list address (PELVANA_TEST_PRODUCT_LIST), the answer of both file choosers
// (PELVANA_TEST_CHOSEN) and a first action (PELVANA_TEST_ROW: the title of the row to select
// once the rows are shown; PELVANA_TEST_ACTION: "select", "save" or nothing) taken from the
// environment. It prints "rows shown" and then the action on standard output as it goes.
// PELVANA_TEST_HOLD ("save" or "read") holds the image file's thread until it is asked to stop,
// printing "save held" or "read held" first: a save at the flush of the file it writes into the
// chosen folder, a read after the first piece of the chosen file. A quit request then always
// meets the save or the read under way, however the machine schedules the program.
#include "Network/RemoteAddressPolicy.h"
#include "Source/PelvanaApplication.h"
#include "Source/PelvanaMainComponent.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

using namespace Calliven::Common;

namespace
{
juce::String Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? juce::String::fromUTF8(value) : juce::String();
}

// The chosen file or folder, resolved as the kernel names open files; empty when nothing is
// to be held.
const std::string& HeldPath()
{
    static const std::string path = [] {
        char resolved[PATH_MAX];
        if (Environment("PELVANA_TEST_HOLD").isEmpty()
            || realpath(Environment("PELVANA_TEST_CHOSEN").toRawUTF8(), resolved) == nullptr)
            return std::string();
        return std::string(resolved);
    }();
    return path;
}

// The path of the file open as fd; empty when it cannot be told.
std::string PathOf(int fd)
{
    char path[PATH_MAX];
    const auto link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), path, sizeof(path) - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
}

// Whether the image file's thread is to be held at this point: hold is the one asked for, the
// calling thread is a framework thread (the message thread never is), and it was not held yet.
bool ShouldHold(const char* hold)
{
    static std::atomic<bool> held{false};
    return !HeldPath().empty() && Environment("PELVANA_TEST_HOLD") == hold
           && juce::Thread::getCurrentThread() != nullptr && !held.exchange(true);
}

// Prints "<hold> held", then waits until the calling thread is asked to stop.
void HoldUntilAskedToStop(const char* hold)
{
    std::cout << hold << " held" << std::endl;
    while (!juce::Thread::currentThreadShouldExit())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

// The flush a save ends its writing with (the file output stream's), done as the system does
// it; a held save's waits first. Every other flush goes through at once.
extern "C" int fsync(int fd)
{
    if (!HeldPath().empty() && juce::File(PathOf(fd)).getParentDirectory().getFullPathName().toStdString() == HeldPath()
        && ShouldHold("save"))
        HoldUntilAskedToStop("save");
    return static_cast<int>(syscall(SYS_fsync, fd));
}

// Reads, done as the system does them; a held read waits after the first piece of the chosen
// file. Every other read goes through at once.
extern "C" ssize_t read(int fd, void* buffer, size_t size)
{
    const auto got = static_cast<ssize_t>(syscall(SYS_read, fd, buffer, size));
    if (got > 0 && !HeldPath().empty() && PathOf(fd) == HeldPath() && ShouldHold("read"))
        HoldUntilAskedToStop("read");
    return got;
}

START_JUCE_APPLICATION(DrivenApplication)
