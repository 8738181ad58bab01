/*
 * Runs the QV.fs functions of Lua scripts against real files in a temporary directory and checks
 * both what a call returns and what it leaves on disk. A test builds its files with plain system
 * calls, runs a line of Lua in the fixture's state, then looks at owner, mode, times and directory
 * counts with lstat and filecount. Return values are compared as one string joined with '|', so a
 * typical failure reads nil, the errno text and the errno number. Many tests give files to another
 * account with chown, which takes root's rights. The link tests put symbolic links into a
 * directory owned by that account and check that a call made as root does not reach through them.
 */
#include "common/lua/modules/QvFs.h"

#include "common/lua/QvLua.h"

#include "LuaTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

using qvtest::eval;

namespace {

// The Lua calls name 'nobody' and 'nogroup' while the checks compare numbers, so the machine's
// account database must map those names to these ids.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

using qvtest::all;
using qvtest::q;

// Uses lstat, so for a link it describes the link and not its target. A failure is recorded
// without ending the test, and the caller then gets a zeroed struct: owner 0 and mode 0 after such
// a failure mean nothing.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own Lua state and
// an empty directory, and the entry counts below can be exact.
class QvFsTest : public qvtest::LuaTest {
protected:
    QvLua lua;
    qvtest::TempDir dir;
};

// Trailing slashes do not count as an empty last part: "/usr/" gives "usr" and "/". Repeated
// slashes inside go with the part that is cut off, but leading ones stay, so "//a//b//" has the
// dirname "//a". The empty path answers "." to both.
TEST_F(QvFsTest, BasenameAndDirnameFollowPosix) {
    struct Case {
        const char* path;
        const char* base;
        const char* dir;
    } cases[] = {
        {"/usr/lib", "lib", "/usr"},
        {"/usr/", "usr", "/"},
        {"usr", "usr", "."},
        {"/", "/", "/"},
        {"", ".", "."},
        {"//a//b//", "b", "//a"},
        {"a/b", "b", "a"},
        {"///", "/", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eval(lua, "return QV.fs.basename(" + q(c.path) + ")"), c.base) << c.path;
        EXPECT_EQ(eval(lua, "return QV.fs.dirname(" + q(c.path) + ")"), c.dir) << c.path;
    }
}

TEST_F(QvFsTest, GlobFilecountAndTypes) {
    std::string d = dir.path();
    // A pattern that matches nothing gives an empty table; the length operator would raise an
    // error on nil.
    EXPECT_EQ(eval(lua, "return #QV.fs.glob(" + q(d + "/*.none") + ")"), "0");
    EXPECT_EQ(eval(lua, "return QV.fs.filecount(" + q(d) + ")"), "0");
    // Created in the order b, a, so that the sorted result below does not merely repeat the order
    // of creation.
    dir.write("b.txt", "");
    dir.write("a.txt", "");
    dir.write(".hidden", "");
    ASSERT_EQ(symlink("a.txt", dir.file("link").c_str()), 0);
    EXPECT_EQ(eval(lua, "return table.concat(QV.fs.glob(" + q(d + "/*.txt") + "), ',')"),
              d + "/a.txt," + d + "/b.txt");
    // Counts a.txt, b.txt, .hidden and the link: hidden files are included, "." and ".." are not.
    EXPECT_EQ(eval(lua, "return QV.fs.filecount(" + q(d) + ")"), "4");
    EXPECT_EQ(all(lua, "QV.fs.is_dir(" + q(d) + ")"), "true");
    // is_file looks through the link at a.txt, while is_symlink looks at the link itself, so both
    // are true of the same path.
    EXPECT_EQ(all(lua, "QV.fs.is_file(" + q(d + "/link") + ")"), "true");
    EXPECT_EQ(all(lua, "QV.fs.is_symlink(" + q(d + "/link") + ")"), "true");
    EXPECT_EQ(all(lua, "QV.fs.is_symlink(" + q(d + "/a.txt") + ")"), "false");
    EXPECT_EQ(all(lua, "QV.fs.is_dir(" + q(d + "/none") + ")"), "nil|No such file or directory|2");
    EXPECT_EQ(all(lua, "QV.fs.filecount(" + q(d + "/a.txt") + ")"), "nil|Not a directory|20");
    // An argument of the wrong type raises a Lua error; a failing system call, as above, comes
    // back as return values.
    EXPECT_NE(qvtest::errorText([&] { eval(lua, "QV.fs.is_dir({})"); }).find("bad argument #1"),
              std::string::npos);
}

TEST_F(QvFsTest, CopyReplacesTargetWithOwnerModeAndTimes) {
    std::string from = dir.write("from", std::string(100000, 'x'));
    std::string to = dir.write("to", "old");
    ASSERT_EQ(chmod(from.c_str(), 0640), 0);
    ASSERT_EQ(chown(from.c_str(), kNobody, kNogroup), 0);
    // utimensat takes the access time first and the modification time second.
    struct timespec times[2] = {{1000000000, 5}, {1200000000, 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

    EXPECT_EQ(all(lua, "QV.fs.copy(" + q(from) + ", " + q(to) + ")"), "true");
    // Taken before readFile opens the target, since reading it may update the access time checked
    // below.
    struct stat st = statOf(to);
    EXPECT_EQ(qvtest::readFile(to), std::string(100000, 'x'));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNogroup);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    // Just "from" and "to": a temporary file left over from the copy would make it 3.
    EXPECT_EQ(eval(lua, "return QV.fs.filecount(" + q(dir.path()) + ")"), "2");
}

// One source does not exist, the other is a directory. In both cases the old target must survive
// with its content, so it may not be truncated or removed before the source has proved usable.
TEST_F(QvFsTest, FailedCopyLeavesTargetAndNoTemporaryFile) {
    std::string to = dir.write("to", "old");
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0755), 0);
    EXPECT_EQ(all(lua, "QV.fs.copy(" + q(dir.file("none")) + ", " + q(to) + ")"),
              "nil|No such file or directory|2");
    EXPECT_EQ(all(lua, "QV.fs.copy(" + q(dir.file("adir")) + ", " + q(to) + ")"), "nil|Is a directory|21");
    EXPECT_EQ(qvtest::readFile(to), "old");
    // The entries are "to" and "adir".
    EXPECT_EQ(eval(lua, "return QV.fs.filecount(" + q(dir.path()) + ")"), "2");
}

// A second file system for moves: /dev/shm when it is one.
class OtherFs {
public:
    // Leaves path empty when the directory cannot be made. Whether it really lies on another file
    // system is not checked here; the tests compare st_dev for that.
    OtherFs() {
        char tmpl[] = "/dev/shm/qvtest.XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~OtherFs() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

TEST_F(QvFsTest, RenameAcrossFileSystemsKeepsOwnerModeAndTimes) {
    OtherFs other;
    // With equal device numbers a plain rename(2) would do and the copying would go untested. The
    // empty path is tested first because statOf would record a failure for it.
    if (other.path.empty() || statOf(other.path).st_dev == statOf(dir.path()).st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    std::string from = other.path + "/f";
    // The unnamed stream is closed at the end of this statement, so its content is written before
    // the times are set; a later flush would change the modification time again.
    std::ofstream(from) << "content";
    ASSERT_EQ(chmod(from.c_str(), 04751), 0);
    ASSERT_EQ(chown(from.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(chmod(from.c_str(), 04751), 0);  // chown dropped the set-uid bit
    // The odd nanoseconds show whether the move keeps times to their full resolution or cuts them
    // to seconds.
    struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
    std::string to = dir.write("to", "old");

    EXPECT_EQ(all(lua, "QV.fs.rename(" + q(from) + ", " + q(to) + ")"), "true");
    struct stat st = statOf(to);
    EXPECT_EQ(qvtest::readFile(to), "content");
    EXPECT_EQ(st.st_mode & 07777, 04751u);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNogroup);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    EXPECT_NE(access(from.c_str(), F_OK), 0);

    // A directory cannot be moved by copying: error, the source stays and
    // no temporary file is left behind.
    std::string srcDir = other.path + "/d";
    ASSERT_EQ(mkdir(srcDir.c_str(), 0755), 0);
    std::string r = all(lua, "QV.fs.rename(" + q(srcDir) + ", " + q(dir.file("d")) + ")");
    // Checks just that the call failed; which error it reports is left open.
    EXPECT_EQ(r.substr(0, 4), "nil|") << r;
    EXPECT_TRUE(std::filesystem::is_directory(srcDir));
    // The one entry is "to", which the first move replaced.
    EXPECT_EQ(eval(lua, "return QV.fs.filecount(" + q(dir.path()) + ")"), "1");
}

// A customer's directory with a link to a root-only directory: copy and
// rename into it used to replace root's file (or plant one), and a
// cross-device rename of a link to a root secret left a copy of the secret
// in the customer's directory.
TEST_F(QvFsTest, CopyAndRenameDoNotFollowLinksACustomerPlants) {
    std::string root = dir.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    std::string victim = dir.write("root/victim", "ROOT ONLY");
    std::string cust = dir.file("cust");
    ASSERT_EQ(mkdir(cust.c_str(), 0755), 0);
    // The owner of this directory is what makes its links a customer's: the refusals below depend
    // on it.
    ASSERT_EQ(chown(cust.c_str(), kNobody, kNogroup), 0);
    std::string src = dir.write("cust/src", "planted");
    ASSERT_EQ(chown(src.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(symlink(root.c_str(), (cust + "/dirlink").c_str()), 0);
    const std::string refused = "nil|Too many levels of symbolic links|40";
    // The first two targets are an existing file of root's, which must not be replaced; the third
    // is a new name, which must not be created. All three pass through the link in the middle of
    // the path.
    EXPECT_EQ(all(lua, "QV.fs.copy(" + q(src) + ", " + q(cust + "/dirlink/victim") + ")"), refused);
    EXPECT_EQ(all(lua, "QV.fs.rename(" + q(src) + ", " + q(cust + "/dirlink/victim") + ")"), refused);
    EXPECT_EQ(all(lua, "QV.fs.rename(" + q(src) + ", " + q(cust + "/dirlink/new") + ")"), refused);
    EXPECT_EQ(qvtest::readFile(victim), "ROOT ONLY");
    EXPECT_EQ(statOf(victim).st_uid, 0u);
    // Still the victim alone, so neither "new" nor a temporary file was put there.
    EXPECT_EQ(eval(lua, "return QV.fs.filecount(" + q(root) + ")"), "1");
    // The source of a copy is taken as the customer left it only when it is
    // no link of theirs.
    ASSERT_EQ(symlink(victim.c_str(), (cust + "/secret").c_str()), 0);
    EXPECT_EQ(all(lua, "QV.fs.copy(" + q(cust + "/secret") + ", " + q(cust + "/got") + ")"), refused);

    OtherFs other;
    // The checks above have run by now even without a second file system; only those below need
    // one.
    if (other.path.empty() || statOf(other.path).st_dev == statOf(dir.path()).st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    std::string otherCust = other.path + "/cust";
    ASSERT_EQ(mkdir(otherCust.c_str(), 0755), 0);
    ASSERT_EQ(chown(otherCust.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(symlink(victim.c_str(), (otherCust + "/secret").c_str()), 0);
    // Within one file system rename(2) moves a link as a link. Across two, the content has to be
    // copied, and following the link here would read root's file into cust.
    EXPECT_EQ(all(lua, "QV.fs.rename(" + q(otherCust + "/secret") + ", " + q(cust + "/got") + ")"), refused);
    std::string moved = other.path + "/moved";
    std::ofstream(moved) << "x";
    // Now the source is a plain file and the target path holds the link, so the copying branch has
    // to refuse the target as the plain rename above did.
    EXPECT_EQ(all(lua, "QV.fs.rename(" + q(moved) + ", " + q(cust + "/dirlink/victim") + ")"), refused);
    EXPECT_EQ(qvtest::readFile(victim), "ROOT ONLY");
    // symlink_status does not follow links, so a link called "got" would be noticed as well, not
    // just a copied file.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(cust + "/got")));
    // The entries are src, dirlink and secret; src is still there because both renames of it were
    // refused.
    EXPECT_EQ(eval(lua, "return QV.fs.filecount(" + q(cust) + ")"), "3");
}

// A FIFO blocked the worker for ever, a link to /dev/zero filled the file
// system: only regular files are read, and the refusal comes at once.
TEST_F(QvFsTest, CopyAndParseIniReadOnlyRegularFiles) {
    std::string cust = dir.file("cust");
    ASSERT_EQ(mkdir(cust.c_str(), 0755), 0);
    ASSERT_EQ(chown(cust.c_str(), kNobody, kNogroup), 0);
    // Nobody writes to this FIFO, so an ordinary blocking open for reading would wait without end
    // and hang the test.
    ASSERT_EQ(mkfifo((cust + "/fifo").c_str(), 0666), 0);
    ASSERT_EQ(symlink("/dev/zero", (cust + "/zero").c_str()), 0);
    // Placed by root: followed, and still no regular file.
    ASSERT_EQ(symlink("/dev/zero", dir.file("rootzero").c_str()), 0);
    struct Case {
        std::string path, result;
    } cases[] = {
        {cust + "/fifo", "Invalid argument|22"},
        {cust + "/zero", "Too many levels of symbolic links|40"},
        {dir.file("rootzero"), "Invalid argument|22"},
        {cust, "Is a directory|21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(all(lua, "QV.fs.copy(" + q(c.path) + ", " + q(dir.file("copy")) + ")"), "nil|" + c.result);
        // parse_ini returns the message without the number, so the expected text is cut at the
        // '|': "Invalid argument|22" becomes "Invalid argument".
        EXPECT_EQ(all(lua, "QV.fs.parse_ini(" + q(c.path) + ")"),
                  "nil|" + c.result.substr(0, c.result.find('|')));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("copy")));
}

// An empty path named the working directory ("/" became the customer's,
// mode 777) or succeeded without doing anything.
TEST_F(QvFsTest, EmptyPathIsNoSuchFile) {
    const std::string none = "nil|No such file or directory|2";
    // The state of the working directory is kept for comparison, since setperm or mkdir_rec could
    // change it if they took the empty path for ".".
    struct stat before = statOf(".");
    const std::string f = dir.write("f", ""), x = dir.file("x");
    const std::vector<std::string> calls = {
        "QV.fs.setperm('', '777', 'nobody', 'nogroup')",
        "QV.fs.mkdir_rec('')",
        "QV.fs.mkdir_rec('', '755', 'nobody', 'nogroup')",
        "QV.fs.copy('', " + q(x) + ")",
        "QV.fs.copy(" + q(f) + ", '')",
        "QV.fs.rename('', " + q(x) + ")",
        "QV.fs.rename(" + q(f) + ", '')",
        "QV.fs.mkdir('')",
        "QV.fs.rmdir('')",
        "QV.fs.is_dir('')",
        "QV.fs.filecount('')",
    };
    for (const std::string& call : calls) EXPECT_EQ(all(lua, call), none) << call;
    // parse_ini has no errno number among its results, so it cannot share the expected string of
    // the loop.
    EXPECT_EQ(all(lua, "QV.fs.parse_ini('')"), "nil|No such file or directory");
    struct stat after = statOf(".");
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // The rename of f to the empty path must not have removed its source.
    EXPECT_TRUE(std::filesystem::exists(dir.file("f")));
}

TEST_F(QvFsTest, SetpermSetsModeAndOwnerAndRefusesBadInput) {
    std::string f = dir.write("f", "");
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    // No digits at all, an empty string, a digit that is not octal, and a negative number: each is
    // refused with -1 in place of an errno.
    for (const char* mode : {"rwx", "", "  9", "-7"}) {
        EXPECT_EQ(all(lua, "QV.fs.setperm(" + q(f) + ", " + q(mode) + ", 'nobody', 'nogroup')"),
                  "nil|Not a valid file mode (must be octal number string)|-1")
            << mode;
    }
    // The user and group names were valid in those calls, so an unchanged mode and owner show that
    // the mode string is judged before the file is touched.
    EXPECT_EQ(statOf(f).st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(f).st_uid, 0u);

    qvtest::LogCapture log;
    // An unknown name says so (its lookup leaves errno 0: never "Success").
    EXPECT_EQ(all(lua, "QV.fs.setperm(" + q(f) + ", '644', 'no-such-user-x', 'nogroup')"),
              "nil|unknown user 'no-such-user-x'|2");
    EXPECT_TRUE(log.contains("INFO [LUA]QV.fs.setperm: unknown user 'no-such-user-x'"));
    EXPECT_EQ(all(lua, "QV.fs.setperm(" + q(f) + ", '644', 'nobody', 'no-such-group-x')"),
              "nil|unknown group 'no-such-group-x'|2");
    EXPECT_TRUE(log.contains("INFO [LUA]QV.fs.setperm: unknown group 'no-such-group-x'"));
    // Neither unknown name let the valid mode 644 through: both names have to be resolved before
    // anything is changed.
    EXPECT_EQ(statOf(f).st_mode & 07777, 0600u);

    // Leading blanks and characters after the octal digits are tolerated: " 0751x" is read as
    // 0751.
    EXPECT_EQ(all(lua, "QV.fs.setperm(" + q(f) + ", ' 0751x', 'nobody', 'nogroup')"), "true");
    EXPECT_EQ(statOf(f).st_mode & 07777, 0751u);
    EXPECT_EQ(statOf(f).st_uid, kNobody);
    EXPECT_EQ(statOf(f).st_gid, kNogroup);
    EXPECT_EQ(all(lua, "QV.fs.setperm(" + q(dir.file("none")) + ", '644', 'nobody', 'nogroup')"),
              "nil|No such file or directory|2");
}

// A customer who can write a directory can put a link there; root must not
// follow it to give the customer a file of the system.
TEST_F(QvFsTest, SetpermDoesNotFollowLinksACustomerCanPlace) {
    std::string victim = dir.write("victim", "");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    std::string home = dir.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(symlink(victim.c_str(), (home + "/link").c_str()), 0);
    // This link leads back to the temporary directory, so home/up/victim reaches the victim
    // through a link in the middle of the path, while home/link has it as the last part.
    ASSERT_EQ(symlink(dir.path().c_str(), (home + "/up").c_str()), 0);

    EXPECT_EQ(all(lua, "QV.fs.setperm(" + q(home + "/link") + ", '777', 'nobody', 'nogroup')"),
              "nil|Too many levels of symbolic links|40");
    EXPECT_EQ(all(lua, "QV.fs.setperm(" + q(home + "/up/victim") + ", '777', 'nobody', 'nogroup')"),
              "nil|Too many levels of symbolic links|40");
    EXPECT_EQ(statOf(victim).st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(victim).st_uid, 0u);

    // A link that only root could have placed is followed as before.
    ASSERT_EQ(symlink(victim.c_str(), dir.file("rootlink").c_str()), 0);
    EXPECT_EQ(all(lua, "QV.fs.setperm(" + q(dir.file("rootlink")) + ", '640', 'nobody', 'nogroup')"), "true");
    // The victim itself has changed, which proves the link was followed to its target.
    EXPECT_EQ(statOf(victim).st_mode & 07777, 0640u);
    EXPECT_EQ(statOf(victim).st_uid, kNobody);
}

TEST_F(QvFsTest, MkdirRecCreatesMissingPartsWithExactModeAndOwner) {
    std::string a = dir.file("a");
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    // A umask this strict would turn 2751 into 2700 and 755 into 700 if the modes were merely
    // handed to mkdir(2), so the exact modes expected below show it has no influence.
    mode_t old = umask(077);
    std::string r = all(lua, "QV.fs.mkdir_rec(" + q(a + "/b//c/") + ", '2751', 'nobody', 'nogroup')");
    std::string plain = all(lua, "QV.fs.mkdir_rec(" + q(dir.file("p/q")) + ")");
    // The umask belongs to the whole process, so it is put back before the results are checked.
    umask(old);
    EXPECT_EQ(r, "true");
    // A part that existed before keeps its mode and owner; only the parts that were created get
    // the given ones.
    EXPECT_EQ(statOf(a).st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(a).st_uid, 0u);
    // The doubled and the trailing slash in "/b//c/" add no parts: b and b/c are all that is made.
    for (const std::string& d : {a + "/b", a + "/b/c"}) {
        EXPECT_EQ(statOf(d).st_mode & 07777, 02751u) << d;
        EXPECT_EQ(statOf(d).st_uid, kNobody) << d;
        EXPECT_EQ(statOf(d).st_gid, kNogroup) << d;
    }
    EXPECT_EQ(plain, "true");
    // Without a mode argument the new directories get 0755.
    EXPECT_EQ(statOf(dir.file("p/q")).st_mode & 07777, 0755u);

    dir.write("file", "");
    // A plain file in the middle of the path is reported as "File exists", not as "Not a
    // directory".
    EXPECT_EQ(all(lua, "QV.fs.mkdir_rec(" + q(dir.file("file/x")) + ")"), "nil|File exists|17");
    EXPECT_EQ(all(lua, "QV.fs.mkdir_rec(" + q(a + "/x") + ", 'x', 'nobody', 'nogroup')"),
              "nil|Not a valid file mode (must be octal number string)|-1");
    // A mode needs a user and a group with it: giving the mode alone is an argument error raised
    // in Lua.
    EXPECT_NE(qvtest::errorText([&] { eval(lua, "QV.fs.mkdir_rec('/x', '755')"); }).find("bad argument #3"),
              std::string::npos);
}

// The owner need not be able to write the parent: a group's shared
// directory of root's, another account's directory. Root makes those parts
// through the parent's descriptor and hands them over.
TEST_F(QvFsTest, MkdirRecWorksWhereTheOwnerCannotWriteTheParent) {
    // Used as both uid and gid, and matched below with the account name 'daemon', which therefore
    // has to have id 1 for both.
    constexpr uid_t kDaemon = 1;
    // In the first case the parent belongs to root and group 1 with mode 2775, so nobody has just
    // the r-x of others. In the second it belongs to nobody with mode 755, so daemon cannot write
    // there either.
    const struct {
        std::string parent;
        uid_t parentUid;
        gid_t parentGid;
        mode_t parentMode;
        std::string user, group;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"shared", 0, kDaemon, 02775, "nobody", "nogroup", kNobody, kNogroup},
        {"other", kNobody, kNogroup, 0755, "daemon", "daemon", kDaemon, kDaemon},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent);
        const std::string parent = dir.file(c.parent);
        ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(chown(parent.c_str(), c.parentUid, c.parentGid), 0);
        // The mode is set by a separate chmod because the umask cuts the one given to mkdir: with
        // a umask of 022, 775 would become 755.
        ASSERT_EQ(chmod(parent.c_str(), c.parentMode), 0);
        EXPECT_EQ(all(lua, "QV.fs.mkdir_rec(" + q(parent + "/x/y") + ", '2750', " + q(c.user) + ", " +
                               q(c.group) + ")"),
                  "true");
        for (const std::string& d : {parent + "/x", parent + "/x/y"}) {
            EXPECT_EQ(statOf(d).st_mode & 07777, 02750u) << d;
            EXPECT_EQ(statOf(d).st_uid, c.uid) << d;
            // New entries in a set-group-ID directory inherit its group, here group 1 in the first
            // case. Finding nogroup instead shows that the group was set explicitly.
            EXPECT_EQ(statOf(d).st_gid, c.gid) << d;
        }
        // The parent is used as it is and must not be handed over along with the new parts.
        EXPECT_EQ(statOf(parent).st_uid, c.parentUid);
        EXPECT_EQ(statOf(parent).st_mode & 07777, c.parentMode);
    }
}

TEST_F(QvFsTest, MkdirRecDoesNotFollowLinksACustomerCanPlace) {
    std::string outside = dir.file("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    std::string home = dir.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(symlink(outside.c_str(), (home + "/www").c_str()), 0);

    // The link occupies the name www without counting as a directory, hence "File exists" and not
    // the loop error that other calls give.
    EXPECT_EQ(all(lua, "QV.fs.mkdir_rec(" + q(home + "/www/new") + ", '755', 'nobody', 'nogroup')"),
              "nil|File exists|17");
    EXPECT_EQ(eval(lua, "return QV.fs.filecount(" + q(outside) + ")"), "0");
}

// Through cust/dirlink -> root/dir, mkdir made a root directory and rmdir
// removed one of root's; filecount told what root's directory holds.
TEST_F(QvFsTest, MkdirRmdirAndFilecountDoNotFollowLinksACustomerPlants) {
    std::string root = dir.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/keep").c_str(), 0700), 0);
    std::string cust = dir.file("cust");
    ASSERT_EQ(mkdir(cust.c_str(), 0755), 0);
    ASSERT_EQ(chown(cust.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(symlink(root.c_str(), (cust + "/dirlink").c_str()), 0);
    // dirlink puts a link in the middle of a path, keeplink makes the link the last part, and the
    // two end in different errors for rmdir.
    ASSERT_EQ(symlink((root + "/keep").c_str(), (cust + "/keeplink").c_str()), 0);
    const std::string loop = "nil|Too many levels of symbolic links|40";
    const struct {
        std::string call, result;
    } cases[] = {
        {"QV.fs.mkdir(" + q(cust + "/dirlink/new") + ")", loop},
        {"QV.fs.rmdir(" + q(cust + "/dirlink/keep") + ")", loop},
        {"QV.fs.filecount(" + q(cust + "/dirlink") + ")", loop},
        {"QV.fs.filecount(" + q(cust + "/dirlink/keep") + ")", loop},
        // The link itself is no directory to remove.
        {"QV.fs.rmdir(" + q(cust + "/keeplink") + ")", "nil|Not a directory|20"},
    };
    for (const auto& c : cases) EXPECT_EQ(all(lua, c.call), c.result) << c.call;
    EXPECT_TRUE(std::filesystem::is_directory(root + "/keep"));
    EXPECT_FALSE(std::filesystem::exists(root + "/new"));
    // On file systems that count subdirectories as links, a directory has one link for its name,
    // one for its own "." and one for the ".." of each subdirectory. With "keep" alone that is 3;
    // a directory added would give 4, one removed 2.
    EXPECT_EQ(statOf(root).st_nlink, 3u);

    // The customer's own directories work as before.
    EXPECT_EQ(all(lua, "QV.fs.mkdir(" + q(cust + "/sub/") + ")"), "true");
    // The two links and "sub". They are counted as entries without being followed.
    EXPECT_EQ(all(lua, "QV.fs.filecount(" + q(cust) + ")"), "3");
    EXPECT_EQ(all(lua, "QV.fs.rmdir(" + q(cust + "/sub") + ")"), "true");
    EXPECT_EQ(all(lua, "QV.fs.rmdir(" + q(cust + "/sub") + ")"), "nil|No such file or directory|2");
}

TEST_F(QvFsTest, ParseIniReadsKeysAndValues) {
    // Blanks around key and value are cut, a ';' inside a value is kept, the key may be empty, and
    // the later of two equal keys wins. The last line counts though it has no newline. The section
    // header has no '=', so it is logged and skipped without ending the parse.
    std::string ini = dir.write("x.ini",
                                "; comment\n"
                                "\n"
                                "[section]\n"
                                "  key one  =  value with ; inside  \n"
                                "=empty key\n"
                                "dup=1\n"
                                "dup=2\n"
                                "last=no newline");
    qvtest::LogCapture log;
    // pairs visits a table in no fixed order, so the entries are sorted before they are joined.
    // The angle brackets make stray blanks visible.
    EXPECT_EQ(
        eval(lua,
             "local t = QV.fs.parse_ini(" + q(ini) +
                 ") local k = {} for key, v in pairs(t) do k[#k + 1] = '<' .. key .. '>=<' .. v .. '>' end "
                 "table.sort(k) return table.concat(k, ',')"),
        "<>=<empty key>,<dup>=<2>,<key one>=<value with ; inside>,<last>=<no newline>");
    EXPECT_TRUE(log.contains("INFO [LUA]QV.fs.parse_ini(" + ini + "): error in line 3 (missing '=')"));

    // "a=", 4094 characters and the newline make 4097 bytes, one more than is accepted. The whole
    // file is then refused, not just this line.
    std::string longLine = dir.write("long.ini", "a=" + std::string(4094, 'x') + "\n");
    EXPECT_EQ(all(lua, "QV.fs.parse_ini(" + q(longLine) + ")"), "nil|input line too long");
    // One character less: 2 + 4093 + 1 = 4096 bytes, which still fits.
    std::string fits = dir.write("fits.ini", "a=" + std::string(4093, 'x') + "\nb=1\n");
    // The result is two values side by side: 4093, the length of a, and the 1 of b. So the longest
    // line is kept whole and the next one is read from its proper start.
    EXPECT_EQ(eval(lua, "local t = QV.fs.parse_ini(" + q(fits) + ") return #t.a .. t.b"), "40931");
    EXPECT_EQ(all(lua, "QV.fs.parse_ini(" + q(dir.file("none")) + ")"), "nil|No such file or directory");
}

TEST_F(QvFsTest, DefaultGroupsAreSharedByAllStates) {
    QvLua other;
    // A name never set returns no value at all, which select tells apart from a returned nil.
    EXPECT_EQ(eval(lua, "return select('#', QV.fs.getDefaultGroup('qvfs-test-unset'))"), "0");
    // The second call for the same name replaces the first, and the other state, created before
    // both calls, sees the newer value.
    eval(lua, "QV.fs.setDefaultGroup('qvfs-test', 'one') QV.fs.setDefaultGroup('qvfs-test', 'two')");
    EXPECT_EQ(eval(other, "return QV.fs.getDefaultGroup('qvfs-test')"), "two");
}

// Worker threads each own a Lua state and meet only in the map.
TEST_F(QvFsTest, DefaultGroupsFromConcurrentStates) {
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized; each thread writes its own element, so no
    // lock is needed around it.
    std::vector<std::string> seen(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &seen] {
            QvLua own;
            std::string id = std::to_string(t);
            // In each round a thread sets a key of its own and one that all four fight over. Its
            // own key must read back as the value just written, whatever the others do to the map
            // meanwhile, so ok has to reach 300.
            seen[t] = eval(own,
                           "local ok = 0 for i = 1, 300 do "
                           "QV.fs.setDefaultGroup('qvfs-own-" +
                               id +
                               "', 'g' .. i) "
                               "QV.fs.setDefaultGroup('qvfs-shared', '" +
                               id +
                               "') "
                               "if QV.fs.getDefaultGroup('qvfs-own-" +
                               id +
                               "') == 'g' .. i then ok = ok + 1 end "
                               "end return ok");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen, std::vector<std::string>(4, "300"));
    // Which thread wrote last is not determined, but the value must be one that some thread wrote,
    // whole and unmixed.
    std::string shared = eval(lua, "return QV.fs.getDefaultGroup('qvfs-shared')");
    EXPECT_TRUE(shared == "0" || shared == "1" || shared == "2" || shared == "3") << shared;
}

TEST_F(QvFsTest, MkdirMkdtempAndRmdir) {
    // Unlike mkdir_rec, plain mkdir leaves the umask in force: 777 without 027 gives the 750
    // expected below.
    mode_t old = umask(027);
    EXPECT_EQ(all(lua, "QV.fs.mkdir(" + q(dir.file("m")) + ")"), "true");
    umask(old);
    EXPECT_EQ(statOf(dir.file("m")).st_mode & 07777, 0750u);
    EXPECT_EQ(all(lua, "QV.fs.mkdir(" + q(dir.file("m")) + ")"), "nil|File exists|17");
    EXPECT_EQ(all(lua, "QV.fs.rmdir(" + q(dir.file("m")) + ")"), "true");

    std::string made = eval(lua, "local ok, p = QV.fs.mkdtemp(" + q(dir.file("t.XXXXXX")) + ") return p");
    // The X characters are replaced in place, so the path made is as long as the template.
    EXPECT_EQ(made.size(), dir.file("t.XXXXXX").size());
    EXPECT_EQ(statOf(made).st_mode & 07777, 0700u);
    // A template without the trailing X characters is refused. The failure here is false and one
    // message that includes the path, not nil with an errno number.
    EXPECT_EQ(all(lua, "QV.fs.mkdtemp(" + q(dir.file("t")) + ")"),
              "false|Failed to create temporary directory '" + dir.file("t") + "': Invalid argument");
}

}  // namespace
