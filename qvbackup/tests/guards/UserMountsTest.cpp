// Mounts a customer made after the checks before a root backup's tool
// looked: the tool about to start is held off each, and each is named,
// judged by the kernel's table alone.
#include "guards/UserMounts.h"

#include <gtest/gtest.h>

namespace {

TEST(UserMountsTest, MountsMadeSinceTheChecksAreLeftOutAndNamed) {
    // Her FUSE mounts (user_id 65534) in root's shared directory, in a
    // directory already left out, outside the base, beside it under a name
    // the base's is the start of, and at the base itself; root's own FUSE.
    const MountOwners table = MountOwners::parse(
        "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "30 20 0:50 / /srv/base/shared/mnt rw,nosuid,nodev - fuse.her her rw,user_id=65534,group_id=65534\n"
        "31 20 0:51 / /srv/base/gone/mnt rw,nosuid,nodev - fuse.her her rw,user_id=65534,group_id=65534\n"
        "32 20 0:52 / /srv/other rw,nosuid,nodev - fuse.her her rw,user_id=65534,group_id=65534\n"
        "33 20 0:53 / /srv/basement rw,nosuid,nodev - fuse.her her rw,user_id=65534,group_id=65534\n"
        "34 20 0:54 / /srv/base/roots rw,nosuid,nodev - fuse.root root rw,user_id=0,group_id=0\n"
        "35 20 0:55 / /srv/base/his/deep\\040dir rw,nosuid,nodev - fuse.her her "
        "rw,user_id=65534,group_id=0\n");
    PreStartResult found;
    found.leftOut.push_back({"gone", "sparse: not stored", true});
    leaveOutMountsSince("/srv/base/", table, found);
    std::vector<std::string> lines;
    for (const PreStartResult::LeftOut& entry : found.leftOut) {
        lines.push_back(entry.line());
        EXPECT_TRUE(entry.directory) << entry.path;
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "gone (sparse: not stored)",
                         "shared/mnt (a file system mounted by uid 65534: not stored)",
                         "his/deep dir (a file system mounted by uid 65534: not stored)",
                     }));
    // Met again at the next run: named once.
    leaveOutMountsSince("/srv/base", table, found);
    EXPECT_EQ(found.leftOut.size(), 3u);
}

}  // namespace
