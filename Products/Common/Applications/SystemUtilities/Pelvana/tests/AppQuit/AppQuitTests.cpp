// The real application asked to quit from outside: SIGTERM, SIGHUP and SIGINT end it as Ctrl+Q
// does (exit status 0, settings written), also while it reads a saved image of 1 GiB or saves
// a downloaded one (nothing left in the chosen folder); a saved file of 5 GiB is refused at
// once without its memory. Each test starts its own program (DrivenPelvanaMain.cpp) on the
// shared virtual display and waits for what the program does, never for a time.
#include "LoopbackHttpServer.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using Calliven::Testing::LoopbackHttpServer;

namespace
{
using Clock = std::chrono::steady_clock;

// Limits for conditions that a busy two-core machine may take long to reach; each wait ends as
// soon as its condition holds.
constexpr auto kGenerousLimit = std::chrono::seconds(60 * PELVANA_TEST_TIME_FACTOR);
// A download from the test's own server, beside other programs on two cores: only a hang takes
// this long. Below CTest's 300 s limit on a test, so that the test reports the hang itself.
constexpr auto kTransferLimit = std::chrono::minutes(3);

bool WaitFor(const std::function<bool()>& condition, Clock::duration limit = kGenerousLimit)
{
    const auto end = Clock::now() + limit;
    while (!condition())
    {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string ReadText(const juce::File& file)
{
    std::ifstream in(file.getFullPathName().toStdString());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file of size bytes that takes no disk space.
juce::File MakeSparseFile(const juce::File& file, juce::int64 size)
{
    const int fd = open(file.getFullPathName().toRawUTF8(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, off_t(size)), 0);
    close(fd);
    return file;
}

// One run of the program with its own home folder; killed if a test leaves it running.
class DrivenProgram
{
  public:
    DrivenProgram(const juce::File& home, const std::vector<std::string>& settings) : mHome(home)
    {
        mOutput = home.getChildFile("output.txt");
        std::vector<std::string> environment = {
            "HOME=" + home.getFullPathName().toStdString(),
            "XDG_CONFIG_HOME=" + home.getChildFile("config").getFullPathName().toStdString(),
            "LANG=C.UTF-8",
        };
        for (const char* name : {"DISPLAY", "PATH", "XAUTHORITY"})
            if (const char* value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        environment.insert(environment.end(), settings.begin(), settings.end());
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, mOutput.getFullPathName().toRawUTF8(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::string program = PELVANA_DRIVEN_APP;
        char* argv[] = {program.data(), nullptr};
        EXPECT_EQ(posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    ~DrivenProgram()
    {
        if (mPid > 0 && !mStatus)
        {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }

    std::string Output() const { return ReadText(mOutput); }

    bool Printed(const std::string& line) const { return Output().find(line + "\n") != std::string::npos; }

    /** True while the program has a thread of that name. */
    bool HasThread(const std::string& name) const
    {
        for (const auto& task : juce::File("/proc/" + juce::String(mPid) + "/task")
                                    .findChildFiles(juce::File::findDirectories, false))
            if (task.getChildFile("comm").loadFileAsString().trim() == juce::String(name))
                return true;
        return false;
    }

    /** A line of /proc/<pid>/status in bytes ("VmHWM", "VmRSS"); -1 when unreadable. */
    juce::int64 StatusBytes(const char* key) const
    {
        const auto status = juce::File("/proc/" + juce::String(mPid) + "/status").loadFileAsString();
        const auto line = status.fromFirstOccurrenceOf(juce::String(key) + ":", false, false)
                              .upToFirstOccurrenceOf("\n", false, false);
        return line.isEmpty() ? -1 : line.trim().getLargeIntValue() * 1024;
    }

    /** The program's windows titled title (the X server's view), visible ones only or all. Only
        the search's standard output is read: the search writes an X error on standard error
        when a window goes away while it looks, and that text is no window. */
    std::vector<Window> FindWindows(const std::string& title, bool onlyVisible) const
    {
        juce::StringArray arguments{"xdotool", "search", "--all"};
        if (onlyVisible)
            arguments.add("--onlyvisible");
        arguments.addArray({"--pid", juce::String(mPid), "--name", "^" + juce::String(title) + "$"});
        juce::ChildProcess search;
        if (!search.start(arguments, juce::ChildProcess::wantStdOut))
            return {};
        std::vector<Window> windows;
        for (const auto& line : juce::StringArray::fromLines(search.readAllProcessOutput().trim()))
            if (line.isNotEmpty() && line.containsOnly("0123456789"))
                windows.push_back(Window(line.getLargeIntValue()));
        return windows;
    }
    /** True when a window of the program is titled title. */
    bool ShowsWindow(const std::string& title) const { return !FindWindows(title, false).empty(); }
    void Signal(int signal) const { kill(mPid, signal); }

    /** Asks the program's window to close, as the close button of a window manager does (the
        X client message WM_DELETE_WINDOW): only a message loop that runs answers it. False when
        no window of that title was found or the display could not be opened. */
    bool CloseWindow(const std::string& title) const
    {
        const auto windows = FindWindows(title, true);
        const auto window = windows.empty() ? Window(0) : windows.front();
        Display* display = XOpenDisplay(nullptr);
        if (window == 0 || display == nullptr)
        {
            if (display != nullptr)
                XCloseDisplay(display);
            return false;
        }
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XSync(display, False);
        XCloseDisplay(display);
        return true;
    }

    /** Waits for the program to end; its wait status, or nothing if it still runs after limit. */
    std::optional<int> WaitForExit(Clock::duration limit = kGenerousLimit)
    {
        WaitFor(
            [this]
            {
                int status = 0;
                if (waitpid(mPid, &status, WNOHANG) == mPid)
                    mStatus = status;
                return mStatus.has_value();
            },
            limit);
        return mStatus;
    }

    bool Running() const { return !mStatus && kill(mPid, 0) == 0; }

  private:
    juce::File mHome;
    juce::File mOutput;
    pid_t mPid = -1;
    std::optional<int> mStatus;
};

std::string ExitText(const std::optional<int>& status)
{
    if (!status)
        return "still running";
    if (WIFSIGNALED(*status))
        return "ended by signal " + std::to_string(WTERMSIG(*status));
    return "exit status " + std::to_string(WEXITSTATUS(*status));
}

bool EndedWithZero(const std::optional<int>& status)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

class AppQuitTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(mHome.createDirectory());
        ASSERT_TRUE(mSaveFolder.createDirectory());
        // The framework only looks the window-manager protocols up, never creates them; on a
        // display without a window manager they exist once a client has made them. This
        // connection stays open for the test, so the server keeps them.
        mDisplay = XOpenDisplay(nullptr);
        ASSERT_NE(mDisplay, nullptr);
        for (const char* name : {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING"})
            XInternAtom(mDisplay, name, False);
        XSync(mDisplay, False);
    }
    void TearDown() override
    {
        if (mDisplay != nullptr)
            XCloseDisplay(mDisplay);
        mHome.deleteRecursively();
    }

    // A product list with one product whose image is body.
    void ServeImage(std::string body)
    {
        mServer.Set("/image-2.4.1.zip", {200, std::move(body)});
        const std::string list =
            "<?xml version=\"1.0\"?><ProductVersionInfo><UsbBootVersionInfo product=\"Pelvana "
            "Synth\" version=\"2.4.1\" architecture=\"arm64\" url=\"" +
            mServer.GetUrl("/image-2.4.1.zip") + "\"/></ProductVersionInfo>";
        mServer.Set("/list.xml", {200, list, true, "text/xml"});
    }

    std::unique_ptr<DrivenProgram> Start(const std::string& row, const std::string& action,
                                         const juce::File& chosen, std::vector<std::string> settings = {})
    {
        settings.insert(settings.end(), {"PELVANA_TEST_PRODUCT_LIST=" + mServer.GetUrl("/list.xml"),
                                         "PELVANA_TEST_ROW=" + row, "PELVANA_TEST_ACTION=" + action,
                                         "PELVANA_TEST_CHOSEN=" + chosen.getFullPathName().toStdString()});
        return std::make_unique<DrivenProgram>(mHome, settings);
    }

    juce::File SettingsFile() const
    {
        return mHome.getChildFile("config/VELL/Vell Pelvana/Vell Pelvana.preferences");
    }

    Display* mDisplay = nullptr;
    juce::File mHome = juce::File::createTempFile("app-quit-test");
    juce::File mSaveFolder = mHome.getChildFile("saved");
    LoopbackHttpServer mServer;
};
} // namespace

TEST_F(AppQuitTest, TermHupAndIntEachQuitTheIdleWindowAsCtrlQDoes)
{
    ServeImage("not an image");
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
    {
        SCOPED_TRACE(strsignal(signal));
        SettingsFile().deleteFile();
        auto program = Start("Pelvana Synth 2.4.1", "", {});
        ASSERT_TRUE(WaitFor([&] { return program->Printed("rows shown") || !program->Running(); }))
            << program->Output();
        ASSERT_TRUE(program->Running()) << program->Output();
        program->Signal(signal);
        const auto status = program->WaitForExit();
        EXPECT_TRUE(EndedWithZero(status)) << ExitText(status) << "\n" << program->Output();
        // An orderly quit: the window's placement was written on the way out.
        EXPECT_TRUE(ReadText(SettingsFile()).find("name=\"MainWindow\"") != std::string::npos);
    }
}

TEST_F(AppQuitTest, AQuitRequestDuringTheReadOfALargeSavedFileEndsTheProgramWithinSeconds)
{
    ServeImage("not an image");
    const auto large = MakeSparseFile(mHome.getChildFile("large.zip"), juce::int64(1) << 30);
    for (const bool byWindow : {true, false})
    {
        SCOPED_TRACE(byWindow ? "the window's close request" : "SIGTERM");
        // The program holds the read after its first piece until it is asked to stop, so the
        // request always meets the read under way (the short-lived reading thread could begin
        // and end while this test was not scheduled).
        auto program = Start("Previously saved file", "select", large, {"PELVANA_TEST_HOLD=read"});
        ASSERT_TRUE(WaitFor([&] { return program->Printed("read held") || !program->Running(); }))
            << program->Output();
        ASSERT_TRUE(program->Running()) << program->Output();
        ASSERT_TRUE(program->HasThread("ImageFile"));

        // The window answers while the file is read: its close request is handled by the
        // message loop, which a read on the message thread would hold until the end.
        const auto asked = Clock::now();
        if (byWindow)
        {
            ASSERT_TRUE(program->CloseWindow("Vell Pelvana"));
        }
        else
            program->Signal(SIGTERM);
        const auto status = program->WaitForExit();
        const auto seconds = std::chrono::duration<double>(Clock::now() - asked).count();
        EXPECT_TRUE(EndedWithZero(status)) << ExitText(status) << "\n" << program->Output();
        // A quit lost during the read (the old read on the message thread) never ends the program:
        // the guard is minutes, so a starved machine fails nothing; how soon is printed below.
        EXPECT_LT(seconds, 120.0 * PELVANA_TEST_TIME_FACTOR) << "the quit was not handled during the read";
        std::cout << (byWindow ? "window close" : "SIGTERM") << ": quit " << seconds
                  << " s after the request during the read of 1 GiB" << std::endl;
    }
}

TEST_F(AppQuitTest, TermDuringSaveLeavesNoFileAndExitsWithZero)
{
    // The download comes first, then the write to the folder, which the program holds at its
    // flush until it is asked to stop: the signal always meets the save under way, with every
    // byte in the hidden file and nothing in place yet. Watching for the short-lived writing
    // thread instead missed it whenever the machine left this test unscheduled for the write.
    // The hold, not the size, keeps the save under way, so the image is small: the download
    // gives up on a server silent for 5 s, and this test's server copies the body before its
    // headers go out.
    ServeImage(LoopbackHttpServer::MakeBody(size_t(16) << 20, 3));
    auto program = Start("Pelvana Synth 2.4.1", "save", mSaveFolder, {"PELVANA_TEST_HOLD=save"});
    ASSERT_TRUE(WaitFor([&] { return program->Printed("save held") || !program->Running(); }, kTransferLimit))
        << program->Output();
    ASSERT_TRUE(program->Running()) << program->Output();
    ASSERT_EQ(mSaveFolder.getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 1)
        << "the save is held before its hidden file was written";
    program->Signal(SIGTERM);
    const auto status = program->WaitForExit();
    EXPECT_TRUE(EndedWithZero(status)) << ExitText(status) << "\n" << program->Output();
    // Neither the image nor a hidden partial file of it.
    EXPECT_EQ(mSaveFolder.getNumberOfChildFiles(juce::File::findFilesAndDirectories), 0);
}

TEST_F(AppQuitTest, SavedFileOfFiveGigabytesIsRefusedAtOnceWithoutItsMemory)
{
    ServeImage("not an image");
    const auto huge = MakeSparseFile(mHome.getChildFile("huge.zip"), juce::int64(5) << 30);
    auto program = Start("Previously saved file", "select", huge);
    ASSERT_TRUE(WaitFor([&] { return program->ShowsWindow("Load File Failed") || !program->Running(); }))
        << program->Output();
    ASSERT_TRUE(program->Running()) << program->Output();
    const auto peak = program->StatusBytes("VmHWM");
    std::cout << "peak resident memory with the 5 GiB file refused: " << (peak >> 20) << " MiB" << std::endl;
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, juce::int64(512) << 20);
    EXPECT_FALSE(program->HasThread("ImageFile"));

    program->Signal(SIGTERM);
    const auto status = program->WaitForExit();
    EXPECT_TRUE(EndedWithZero(status)) << ExitText(status) << "\n" << program->Output();
}
