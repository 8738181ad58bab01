#include "Util/MountTable.h"

#include "Util/UniqueFd.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Lines as the kernel writes them: optional fields before the "-", octal
// escapes in the mount point, a FUSE mount's owner in its super options.
const std::string table =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "40 22 0:40 / /home/u1/my\\040files rw,nosuid,nodev master:7 shared:9 - fuse.sshfs u1@h:/ "
    "rw,user_id=1001,group_id=1001,allow_other\n"
    "41 22 0:41 / /srv/rootfuse rw - fuse qvfs rw,user_id=0,group_id=0\n"
    "42 22 0:42 / /media/disk rw - fuseblk /dev/sdb1 rw,user_id=1002,group_id=1002\n"
    "43 22 0:43 / /mnt/odd rw - fuse.x x rw,user_id=12x\n"
    "44 22 0:44 / /mnt/none rw - fuse.x x rw\n"
    "not a mount line\n"
    "x 22 0:45 / /bad rw - ext4 /dev/sdc rw\n";

TEST(MountTableTest, NamesTheFileSystemsOtherAccountsMounted) {
    const MountTable parsed = MountTable::parse(table);
    ASSERT_EQ(parsed.mounts().size(), 6u);
    struct Case {
        int id;
        const char* mountPoint;
        bool userMounted;
    } cases[] = {
        {22, "/", false},
        {40, "/home/u1/my files", true},
        {41, "/srv/rootfuse", false},
        {42, "/media/disk", true},
        // An owner that cannot be read, or none, is never taken for root.
        {43, "/mnt/odd", true},
        {44, "/mnt/none", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const MountTable::Mount* m = parsed.find(c.id);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->mountPoint, c.mountPoint);
        EXPECT_EQ(MountTable::userMounted(*m), c.userMounted);
    }
    EXPECT_EQ(MountTable::fuseOwner(*parsed.find(40)), uid_t(1001));
    EXPECT_FALSE(MountTable::fuseOwner(*parsed.find(22)));
    EXPECT_EQ(parsed.find(45), nullptr);
}

// This process's own root is found by its descriptor, and is no user's.
TEST(MountTableTest, TellsTheMountOfADescriptorWithoutLookingAtItsFile) {
    UniqueFd root(::open("/", O_PATH | O_CLOEXEC));
    ASSERT_TRUE(root.valid());
    const auto id = MountTable::mountIdOf(root.get());
    ASSERT_TRUE(id);
    EXPECT_NE(MountTable::current().find(*id), nullptr);
    EXPECT_FALSE(MountTable::userMountOf(root.get()));
    EXPECT_FALSE(MountTable::mountIdOf(-1));
    EXPECT_THROW(MountTable::userMountOf(-1), std::runtime_error);
}

}  // namespace
