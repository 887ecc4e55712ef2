// The mount table parser and the USB number parser.
#include "platform/usb_storage.h"

#include <gtest/gtest.h>

namespace {

// Feeds literal text to two parsers and checks that malformed mount lines are dropped without
// losing their neighbours, and that malformed numbers give -1.
TEST(Mountinfo, ParsesNumbersFoldersAndSourcesAndSkipsBrokenLines)
{
    const auto entries = core2::parse_mountinfo(
        "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
        "90 22 8:17 / /media/me/MY\\040STICK rw,nosuid shared:50 master:3 - vfat /dev/sdb1 rw\n"
        "garbage line\n"
        "91 22 8:x / /media/bad rw - vfat /dev/sdc1 rw\n"
        "92 22 8:33 / /media/no-separator rw vfat /dev/sdc1 rw\n"
        "93 22 8:49 / /media/back\\134slash\\04 rw - vfat /dev/sdd1 rw");
    // The first, second and last lines survive; the others are garbage, have a non-numeric minor
    // (8:x) or lack the lone dash before the filesystem type. ASSERT stops here because the
    // indexing below needs three entries.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].mount_point, "/");
    EXPECT_EQ(entries[1].major, 8u);
    EXPECT_EQ(entries[1].minor, 17u);
    // The octal escape \040 is 32, a space.
    EXPECT_EQ(entries[1].mount_point, "/media/me/MY STICK");
    EXPECT_EQ(entries[1].source, "/dev/sdb1");
    // A cut-off escape stays as written.
    EXPECT_EQ(entries[2].mount_point, "/media/back\\slash\\04");
}

TEST(UsbNumber, TakesExactlyFourHexDigits)
{
    struct number_case
    {
        const char* text;
        // -1 cannot clash with a parsed value, since four hex digits span 0 to 0xffff.
        int value;
    } cases[] = {{"0781", 0x0781}, {"abCD", 0xabcd}, {"", -1}, {"078", -1}, {"07811", -1}, {"07g1", -1}, {"+781", -1}, {" 781", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(core2::parse_usb_number(c.text), c.value) << c.text;
}

} // namespace
