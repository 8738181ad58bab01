#include "Util/MountOwners.h"

#include "Util/UniqueFd.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/sysmacros.h>

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

// Lines as the kernel writes them: a FUSE mount of a user's (user_id not 0)
// with an escaped mount point, root's own FUSE mount, an fstab "user" mount
// libmount recorded, and root's ordinary file systems.
const char* const ownersTable =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:25 / /home rw shared:2 - ext4 /dev/sda2 rw\n"
    "41 30 0:50 / /home/u1/my\\040files rw,nosuid,nodev - fuse.sshfs host:/ rw,user_id=1001,group_id=1001\n"
    "42 30 0:51 / /srv/rootfuse rw - fuse.rootfs rootfs rw,user_id=0,group_id=0,allow_other\n"
    "43 30 7:0 / /home/u10/stick rw,nosuid - vfat /dev/loop0 rw\n"
    "44 30 0:52 / /home/u2/blk rw - fuseblk /dev/sdb1 rw,user_id=1002\n"
    "45 30 0:53 / /tmp/nouser rw - fuse odd rw\n"
    "46 30 0:54 / /mnt/odd rw master:7 shared:9 - fuse.x x rw,user_id=12x\n"
    "47 30 0:55 / /mnt/big rw - fuse.x x rw,user_id=99999999999\n"
    "48 30 0:56 / /mnt/signed rw - fuse.x x rw,user_id=-0\n";

TEST(MountOwnersTest, TellsWhichMountsAnAccountOtherThanRootMade) {
    const std::string utab =
        "ID=43 SRC=/dev/loop0 TARGET=/home/u10/stick ROOT=/ OPTS=user=root\n"
        "ID=46 TARGET=/nowhere OPTS=user=nobody\n";
    const std::string utabUser =
        "ID=43 SRC=/dev/loop0 TARGET=/home/u10/stick ROOT=/ OPTS=noauto,user=nobody\n";
    const uid_t nobody = getpwnam("nobody")->pw_uid;
    struct Case {
        uint64_t id;
        const char* point;
        std::optional<uid_t> madeBy;  // with utabUser
    } cases[] = {
        {22, "/", std::nullopt},
        {41, "/home/u1/my files", 1001},
        {42, "/srv/rootfuse", std::nullopt},
        {43, "/home/u10/stick", nobody},
        {44, "/home/u2/blk", 1002},
        // A FUSE mount that does not say whose it is counts as a user's.
        {45, "/tmp/nouser", uid_t(-1)},
        // Nor does one whose owner cannot be read: never taken for root.
        {46, "/mnt/odd", uid_t(-1)},
        {47, "/mnt/big", uid_t(-1)},
        {48, "/mnt/signed", uid_t(-1)},
    };
    const MountOwners withUser = MountOwners::parse(ownersTable, utabUser);
    ASSERT_EQ(withUser.mounts().size(), 10u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        const MountOwners::Mount* m = nullptr;
        for (const MountOwners::Mount& each : withUser.mounts())
            if (each.id == c.id) m = &each;
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->point, c.point);
        EXPECT_EQ(m->madeBy, c.madeBy);
    }
    // root's own "user=root" is root's.
    const MountOwners rootsOwn = MountOwners::parse(ownersTable, utab);
    EXPECT_EQ(rootsOwn.find(43)->madeBy, std::nullopt);
    EXPECT_EQ(rootsOwn.find(43)->dev, makedev(7, 0));
    EXPECT_EQ(rootsOwn.find(99), nullptr);

    // By path, by whole components.
    EXPECT_EQ(withUser.madeByUserHolding("/home/u1/my files/deep/x")->id, 41u);
    EXPECT_EQ(withUser.madeByUserHolding("/home/u1/my files")->id, 41u);
    EXPECT_EQ(withUser.madeByUserHolding("/home/u1/my"), nullptr);
    EXPECT_EQ(withUser.madeByUserHolding("/home/u1"), nullptr);
    EXPECT_EQ(withUser.madeByUserHolding("/srv/rootfuse/x"), nullptr);
    EXPECT_EQ(withUser.madeByUsersWithin("/home/u1").size(), 1u);
    EXPECT_EQ(withUser.madeByUsersWithin("/home").size(), 3u);
    EXPECT_EQ(withUser.madeByUsersWithin("/").size(), 7u);
    EXPECT_EQ(MountOwners::mountedByText(1001), "a file system mounted by uid 1001");
}

TEST(MountOwnersTest, MalformedOrOversizedTablesAreRefused) {
    for (const char* bad : {"22 1 8:1 / / rw shared:1 ext4 /dev/sda1 rw\n", "x 1 8:1 / / rw - ext4 /dev rw\n",
                            "22 1 81 / / rw - ext4 /dev rw\n", "22 1 8:1 / / rw -\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(MountOwners::parse(bad), std::runtime_error);
    }
    std::string many;
    for (size_t i = 0; i <= MountOwners::maxMounts; ++i)
        many += std::to_string(i + 1) + " 1 0:1 / /m rw - tmpfs t rw\n";
    try {
        MountOwners::parse(many);
        ADD_FAILURE() << "a table beyond the bound was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("beyond 100000 mounts"), std::string::npos) << e.what();
    }
    EXPECT_EQ(MountOwners::unescape("a\\040b\\011c\\012d\\134e\\9zz\\04"), "a b\tc\nd\\e\\9zz\\04");
}

// The running kernel's own table: "/" is there, and an entry is placed on
// its mount without asking its file system.
TEST(MountOwnersTest, ThisProcessTableAndAnEntrysMount) {
    const MountOwners live = MountOwners::read();
    ASSERT_FALSE(live.mounts().empty());
    uint64_t id = 0;
    dev_t dev = 0;
    ASSERT_TRUE(MountOwners::entryMount(AT_FDCWD, "/", id, dev)) << strerror(errno);
    const MountOwners::Mount* root = live.find(id);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->point, "/");
    EXPECT_FALSE(MountOwners::entryMount(AT_FDCWD, "/no/such/entry", id, dev));
}

// A descriptor is placed on its mount without looking at its file: this
// process's own root is no user's, and a descriptor that cannot be placed
// is an error rather than a guess.
TEST(MountOwnersTest, TellsTheMountOfADescriptorWithoutLookingAtItsFile) {
    UniqueFd root(::open("/", O_PATH | O_CLOEXEC));
    ASSERT_TRUE(root.valid());
    EXPECT_FALSE(MountOwners::userMountOf(root.get()));
    EXPECT_THROW(MountOwners::userMountOf(-1), std::runtime_error);
}

}  // namespace

namespace {

// A copy of /home mounted over a helper's "/" (id 60 on root's 22): its
// mounts, a user's stacked on hers, and the host's own /home mounts below
// the copy, which are not in it.
const char* const copyTable =
    "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:25 / /home rw - ext4 /dev/sda2 rw\n"
    "31 30 0:50 / /home/her/old rw - fuse.x x rw,user_id=1001\n"
    "60 22 0:25 / / rw - ext4 /dev/sda2 rw\n"
    "61 60 0:60 / /her/late rw - fuse.x x rw,user_id=1001\n"
    "62 61 0:61 / /her/late rw - fuse.x x rw,user_id=1002\n"
    "63 60 7:0 / /his/stick rw - vfat /dev/loop0 rw\n"
    "64 60 0:62 / / rw - fuse.x x rw,user_id=1003\n";

}  // namespace

TEST(MountOwnersTest, ACopysMountsAreNamedWhereTheToolSeesThem) {
    const MountOwners copy = MountOwners::parse(copyTable).subtree(60, "/home");
    std::vector<std::pair<std::string, std::optional<uid_t>>> seen;
    for (const MountOwners::Mount& m : copy.mounts()) seen.emplace_back(m.point, m.madeBy);
    std::sort(seen.begin(), seen.end());
    const std::vector<std::pair<std::string, std::optional<uid_t>>> expected = {
        {"/home", std::nullopt},           {"/home", 1003},
        {"/home/her/late", 1001},          {"/home/her/late", 1002},
        {"/home/his/stick", std::nullopt},
    };
    EXPECT_EQ(seen, expected);
    // Seen from a namespace where the copy is not at "/", and onto "/".
    const MountOwners again = MountOwners::parse(copyTable).subtree(30, "/");
    std::vector<std::string> points;
    for (const MountOwners::Mount& m : again.mounts()) points.push_back(m.point);
    EXPECT_EQ(points, (std::vector<std::string>{"/", "/her/old"}));
    EXPECT_THROW(MountOwners::parse(copyTable).subtree(99, "/home"), std::runtime_error);

    // An fstab "user" mount the copy holds is known by the host's original.
    MountOwners withStick = MountOwners::parse(copyTable).subtree(60, "/home");
    const uid_t nobody = getpwnam("nobody")->pw_uid;
    withStick.takeOwnersFrom(
        MountOwners::parse("70 22 7:0 / /home/his/stick rw - vfat /dev/loop0 rw\n"
                           "71 22 7:1 / /home/her/late rw - vfat /dev/loop1 rw\n",
                           "ID=70 TARGET=/home/his/stick OPTS=user=nobody\n"
                           "ID=71 TARGET=/home/her/late OPTS=user=nobody\n"));
    for (const MountOwners::Mount& m : withStick.mounts())
        if (m.point == "/home/his/stick") {
            EXPECT_EQ(m.madeBy, nobody);
        }
}
