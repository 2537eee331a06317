// The privileged unmount: only /dev/ paths reach the unmount programs, as one argument; a real
// unmount of a loop device by its device name (root only).
#include "PrivilegedUnmount.h"

#include "LoopVolume.h"

#include <gtest/gtest.h>

using namespace Calliven;
using namespace Calliven::Platform;

namespace
{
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
