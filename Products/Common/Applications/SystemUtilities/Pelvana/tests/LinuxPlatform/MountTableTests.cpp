// Reading the kernel's mount table: fields by position around the "-" separator, octal escapes
// decoded, malformed lines skipped.
#include "MountTable.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace Calliven;
using namespace Calliven::Platform;

namespace
{
// Puts each field in its own brackets, so a decoded blank, tab or newline shows inside its field,
// and one comparison checks fields, count and order together.
std::string Dump(const std::vector<MountedVolume>& volumes)
{
    std::ostringstream text;
    for (const auto& volume : volumes)
        text << '[' << volume.mMountPoint << "] [" << volume.mDevice << "] [" << volume.mFileSystem << "]\n";
    return text.str();
}

TEST(MountTableTest, ParsesMountInfoLines)
{
    // The second line carries two optional fields and the fourth none, so type and device can only
    // be found by looking for the "-". In the C++ literal "\\040" is a backslash and three octal
    // digits, decimal 32, a blank. "\\04" has only two digits and stays as written.
    const std::string mountInfo =
        "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
        "98 22 8:17 / /media/user/raspberrypi\\040boot rw,nosuid,nodev,relatime shared:52 master:3 - vfat "
        "/dev/sdb1 rw,fmask=0022\n"
        "99 22 8:18 / /mnt/tab\\011and\\012newline\\134back rw - ext2 /dev/disk\\040with\\040blanks rw\n"
        "100 22 0:50 / /no/optional/fields rw - tmpfs tmpfs rw\n"
        "101 22 0:51 / /trailing\\04 rw - tmpfs none rw\n"
        "garbage line\n"
        "102 22 0:52 / /missing/separator rw shared:9 ext4 /dev/x rw\n"
        "\n";
    // Five volumes come from eight lines: the garbage line, the one without a separator and the
    // empty one leave nothing behind.
    EXPECT_EQ(Dump(ParseMountInfo(mountInfo)),
              "[/] [/dev/nvme0n1p2] [ext4]\n"
              "[/media/user/raspberrypi boot] [/dev/sdb1] [vfat]\n"
              "[/mnt/tab\tand\nnewline\\back] [/dev/disk with blanks] [ext2]\n"
              "[/no/optional/fields] [tmpfs] [tmpfs]\n"
              "[/trailing\\04] [none] [tmpfs]\n");
}

TEST(MountTableTest, ThisProcessSeesItsRootMount)
{
    const auto volumes = GetMountedVolumes();
    ASSERT_FALSE(volumes.empty());
    EXPECT_TRUE(std::any_of(volumes.begin(), volumes.end(),
                            [](const MountedVolume& v) { return v.mMountPoint == "/"; }));
}
} // namespace
