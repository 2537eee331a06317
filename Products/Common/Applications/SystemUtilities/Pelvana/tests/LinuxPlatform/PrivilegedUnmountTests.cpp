// The privileged unmount: only /dev/ paths reach the unmount programs, as one argument; a real
// unmount of a loop device by its device name (root only).
#include "PrivilegedUnmount.h"

#include "LoopVolume.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace Calliven;
using namespace Calliven::Platform;

namespace
{
/** Whether a child of this process runs the program of that name (as /proc gives it). */
bool HasChildRunning(const std::string& name)
{
    const std::string self = std::to_string(::getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error))
    {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > line.size())
            continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        if (parent == self && line.compare(open + 1, close - open - 1, name) == 0)
            return true;
    }
    return false;
}

TEST(PrivilegedUnmountTest, OnlyDevicePathsAreHandedToTheUnmountPrograms)
{
    const std::pair<const char*, bool> cases[] = {
        {"/dev/sdb1", true},
        {"/dev/loop7", true},
        {"/dev/disk/by-label/RPI", true},
        {"/dev/", false},
        {"", false},
        {"sdb1", false},
        {"-l", false},
        {"/dev/../etc/passwd", false},
        {"/dev/sdb1/..", false},
        {"/mnt/raspberrypi", false},
        {"/dev/sdb1\n--all", false},
        {"tmpfs", false},
        {"/dev/sd b1", true},
        {"/dev/..hidden", true},
    };
    for (const auto& [device, accepted] : cases)
    {
        SCOPED_TRACE(device);
        EXPECT_EQ(IsUnmountableDevicePath(device), accepted);
        if (!accepted)
        {
            const UnmountResult result = UnmountWithAdministratorRights(device);
            EXPECT_FALSE(result.mSucceeded);
            EXPECT_NE(result.mDescription.find("refused"), std::string::npos) << result.mDescription;
        }
    }
}

TEST(PrivilegedUnmountTest, PasswordFreeProgramsComeFirst)
{
    const auto everything = [](const std::string&) { return true; };
    using Commands = std::vector<std::vector<std::string>>;
    EXPECT_EQ(GetUnmountCommands("/dev/sdb1", false, everything),
              (Commands{{"/usr/bin/udisksctl", "unmount", "--no-user-interaction", "--block-device", "/dev/sdb1"},
                        {"/usr/bin/pkexec", "/usr/bin/umount", "/dev/sdb1"}}));
    EXPECT_EQ(GetUnmountCommands("/dev/sdb1", true, everything).front(),
              (std::vector<std::string>{"/usr/bin/umount", "/dev/sdb1"}));
    const auto onlySbin = [](const std::string& path) { return path == "/sbin/umount" || path == "/bin/pkexec"; };
    EXPECT_EQ(GetUnmountCommands("/dev/sdb1", false, onlySbin),
              (Commands{{"/bin/pkexec", "/sbin/umount", "/dev/sdb1"}}));
    EXPECT_TRUE(GetUnmountCommands("/dev/sdb1", false, [](const std::string&) { return false; }).empty());
}

TEST(PrivilegedUnmountTest, FailedProgramsFallThroughAndAStopEndsTheWaitAtOnce)
{
    const UnmountResult fallThrough =
        RunUnmountCommands({{"/bin/false"}, {"/bin/true"}, {"/bin/false"}}, std::chrono::minutes(2), nullptr);
    EXPECT_TRUE(fallThrough.mSucceeded);
    EXPECT_EQ(fallThrough.mDescription, "/bin/false: exit status 1; /bin/true: exit status 0");

    // A program waiting for a password: the page is stopped once the program runs, however
    // late either thread is scheduled. The wait ends on the stop, the program left running: a
    // wait that went on would see it end and run the next program, which succeeds.
    std::atomic<bool> abort{false};
    bool sawProgram = false;
    std::thread stopper([&] {
        const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (!(sawProgram = HasChildRunning("sleep")) && std::chrono::steady_clock::now() < patience)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        abort = true;
    });
    const UnmountResult stopped =
        RunUnmountCommands({{"/bin/sleep", "3"}, {"/bin/true"}}, std::chrono::minutes(2), &abort);
    stopper.join();
    EXPECT_TRUE(sawProgram) << "the program never ran";
    EXPECT_FALSE(stopped.mSucceeded);
    EXPECT_EQ(stopped.mDescription, "/bin/sleep 3: left running (stopped)");
}

TEST(PrivilegedUnmountTest, UnmountsALoopVolumeByItsDevice)
{
    Testing::LoopVolume volume(8);
    if (!volume.IsReady())
        GTEST_SKIP() << "loop volume unavailable: " << volume.GetSkipReason();
    ASSERT_TRUE(volume.IsMounted());

    const UnmountResult result = UnmountWithAdministratorRights(volume.GetDevice());
    EXPECT_TRUE(result.mSucceeded) << result.mDescription;
    EXPECT_FALSE(volume.IsMounted());

    // Unmounting again fails, and says so, without throwing or hanging.
    const UnmountResult again = UnmountWithAdministratorRights(volume.GetDevice());
    EXPECT_FALSE(again.mSucceeded);
    EXPECT_NE(again.mDescription.find("exit status"), std::string::npos) << again.mDescription;
}
} // namespace
