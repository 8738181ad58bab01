// The local tar transport as nobody, in directories of a temporary tree.
#include "Util/Log.h"
#include "channels/TarTransportLocal.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using Channels::TarTransports::Local;
using Channels::TarTransports::TarTransport;

// Runs the local tar transport on real files, with the test process as root and the transport
// working as an unprivileged account. The fixture offers one directory the account owns and one it
// cannot write to, so the same call can be seen to succeed and to be denied. Tests build a
// transport with make() and mostly start it through startError(), which turns an exception into
// text. Each callback appends one Result to a vector, so the vector's size is the number of calls,
// across all transports of a test.
struct Result {
    bool success;
    std::optional<bool> permanent;
};

class LocalTransport : public testing::Test {
protected:
    void SetUp() override {
        pw = getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        // The account must be able to pass through the tree's top directory, or even its own dest
        // would be out of reach.
        chmod(dir.path().c_str(), 0755);
        std::filesystem::create_directory(dir.file("dest"));
        ASSERT_EQ(chown(dir.file("dest").c_str(), pw->pw_uid, pw->pw_gid), 0);
        std::filesystem::create_directory(dir.file("rootonly"));  // root's, 0755
    }
    // The 7 comes back as "[7]" in the log lines checked below. The error callback fails the test:
    // errors are expected as exceptions or callback results, not through it.
    std::unique_ptr<Local> make(const std::string& path, TarTransport::directions d) {
        return std::make_unique<Local>(
            path, "daily.tar", "daily.tar.filelist", 7, "backup.backup", d,
            [](const std::string&) { ADD_FAILURE() << "error callback"; }, "nobody");
    }
    // The vector is captured by reference, so it must outlive the transport that holds the
    // callback.
    TarTransport::ResultCb into(std::vector<Result>& out) {
        return [&out](bool s, std::optional<bool> p) { out.push_back({s, p}); };
    }
    // The message of what start() throws, "" when it does not.
    std::string startError(Local& t) {
        try {
            // The first callback reports the start, the second the end through stop() or
            // errorCleanup(). Exceptions other than runtime_error are not caught here and fail the
            // test.
            t.start(into(started), into(finished));
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

    qvtest::TempDir dir;
    qvtest::LogCapture log;
    struct passwd* pw = nullptr;
    std::vector<Result> started, finished;
};

TEST_F(LocalTransport, BackupWritesTwoNewFilesOfTheAccountAndStopKeepsThem) {
    // The trailing slash is deliberate: the files must still turn up directly in dest, where a
    // later transport without the slash finds them.
    auto t = make(dir.file("dest") + "/", TarTransport::backup);
    // No archive path is set yet, hence the empty parentheses in the log line, and the size is
    // absent instead of 0.
    EXPECT_EQ(t->getArchiveSize(), std::nullopt);  // before start
    EXPECT_TRUE(log.contains("ERR [7] Failed to stat archivePath (): No such file or directory"));
    ASSERT_EQ(startError(*t), "");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(started[0].success);
    EXPECT_FALSE(started[0].permanent.has_value());
    ASSERT_GE(t->getArchiveFd(), 0);
    ASSERT_GE(t->getFilelistFd(), 0);
    ASSERT_EQ(write(t->getArchiveFd(), "abc", 3), 3);
    EXPECT_EQ(t->getArchiveSize(), 3u);
    // The umask can only be read by setting it, so it is put back at once. It is needed for the
    // expected mode: with 077, 0640 becomes 0600, while 022 leaves 0640.
    mode_t mask = umask(0);
    umask(mask);
    for (const char* f : {"dest/daily.tar", "dest/daily.tar.filelist"}) {
        struct stat st {};
        ASSERT_EQ(stat(dir.file(f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_uid, pw->pw_uid);
        EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
    }
    // Closes both descriptors, which then read -1, and reports success once. The files stay.
    t->stop();
    EXPECT_EQ(t->getArchiveFd(), -1);
    EXPECT_EQ(t->getFilelistFd(), -1);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].success);
    EXPECT_TRUE(std::filesystem::exists(dir.file("dest/daily.tar")));

    // The same names again: the existing archive stays as it was.
    auto again = make(dir.file("dest"), TarTransport::backup);
    // A backup creates its files and never opens existing ones, so an earlier archive under the
    // same name cannot be overwritten.
    EXPECT_EQ(startError(*again),
              "Failed to open backup destination file (" + dir.file("dest/daily.tar") + "): File exists");
    // Still the three bytes written above: the refused start did not truncate the file either.
    EXPECT_EQ(std::filesystem::file_size(dir.file("dest/daily.tar")), 3u);
    // The count is still that of the first transport, as a start that throws does not call back.
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(LocalTransport, StartFailuresThrowAndCallNothing) {
    auto denied = make(dir.file("rootonly"), TarTransport::backup);
    EXPECT_EQ(startError(*denied),
              "No write access to backup destination (" + dir.file("rootonly") + "): Permission denied");
    // The refusal comes before any file is made, so no empty archive is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("rootonly")));
    auto missing = make(dir.file("dest"), TarTransport::restore);
    EXPECT_EQ(startError(*missing), "Failed to open backup source file (" + dir.file("dest/daily.tar") +
                                        "): No such file or directory");
    // Whoever writes to the storage could leave a FIFO or a link there: the
    // single-threaded worker must not block on it or read through it.
    mkfifo(dir.file("dest/daily.tar").c_str(), 0666);
    auto fifo = make(dir.file("dest"), TarTransport::restore);
    EXPECT_EQ(startError(*fifo),
              "Failed to open backup source file (" + dir.file("dest/daily.tar") + "): Not a regular file");
    // The FIFO has to go first, since symlink() fails on a name that is taken.
    unlink(dir.file("dest/daily.tar").c_str());
    symlink("/etc/shadow", dir.file("dest/daily.tar").c_str());
    auto link = make(dir.file("dest"), TarTransport::restore);
    // This is the text of ELOOP, which open() gives with O_NOFOLLOW when the last part of the path
    // is a link. The link's target is not opened.
    EXPECT_EQ(startError(*link), "Failed to open backup source file (" + dir.file("dest/daily.tar") +
                                     "): Too many levels of symbolic links");
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(finished.empty());
    // Running as root again afterwards.
    EXPECT_EQ(geteuid(), 0u);
}

TEST_F(LocalTransport, ErrorCleanupRemovesABackupOnly) {
    auto b = make(dir.file("dest"), TarTransport::backup);
    ASSERT_EQ(startError(*b), "");
    // An aborted backup is incomplete, so archive and filelist are both removed. The finish
    // callback still comes, once.
    b->errorCleanup();
    EXPECT_EQ(b->getArchiveFd(), -1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("dest/daily.tar")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("dest/daily.tar.filelist")));
    ASSERT_EQ(finished.size(), 1u);

    std::ofstream(dir.file("dest/daily.tar")) << "stored";
    auto r = make(dir.file("dest"), TarTransport::restore);
    ASSERT_EQ(startError(*r), "");
    // A restore reads the archive alone and opens no filelist.
    EXPECT_EQ(r->getFilelistFd(), -1);
    char buf[6];
    EXPECT_EQ(read(r->getArchiveFd(), buf, 6), 6);
    // Here the archive is the stored backup itself, so the cleanup of a failed restore must leave
    // it in place.
    r->errorCleanup();
    EXPECT_TRUE(std::filesystem::exists(dir.file("dest/daily.tar")));
    // The second entry is the restore's: the vector is shared with the backup above.
    EXPECT_EQ(finished.size(), 2u);
}

TEST_F(LocalTransport, MkdirAndDelete) {
    std::vector<Result> got;
    auto existing = make(dir.file("dest"), TarTransport::restore);
    // mkdir() needs no start() before it. A directory that already exists counts as success and
    // leaves no error text.
    existing->mkdir(into(got));
    auto nested = make(dir.file("dest/a/b"), TarTransport::restore);
    // Both "a" and "b" are missing and get created. The owner is checked on "a", as a parent made
    // on the way must belong to the account as well.
    nested->mkdir(into(got));
    auto denied = make(dir.file("rootonly/x"), TarTransport::restore);
    denied->mkdir(into(got));
    ASSERT_EQ(got.size(), 3u);
    // Comparing the optional with false also demands that it holds a value, as an empty one is not
    // equal to false.
    EXPECT_TRUE(got[0].success && got[0].permanent == false);
    EXPECT_EQ(existing->getError(), "");
    EXPECT_TRUE(got[1].success);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("dest/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_FALSE(got[2].success);
    EXPECT_EQ(got[2].permanent, false);
    EXPECT_EQ(denied->getError(),
              "Failed to create backup directory: Permission denied at '" + dir.file("rootonly/x") + "'");

    got.clear();
    std::ofstream(dir.file("dest/daily.tar")) << "x";
    std::ofstream(dir.file("dest/daily.tar.filelist")) << "x";
    auto del = make(dir.file("dest"), TarTransport::restore);
    del->startDelete(into(got));
    EXPECT_FALSE(std::filesystem::exists(dir.file("dest/daily.tar")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("dest/daily.tar.filelist")));
    del->startDelete(into(got));  // nothing left: still a success
    // Deleting a file takes write permission on its directory, not on the file, so root's
    // directory is what makes these two undeletable for the account.
    std::ofstream(dir.file("rootonly/daily.tar")) << "x";
    std::ofstream(dir.file("rootonly/daily.tar.filelist")) << "x";
    auto stuck = make(dir.file("rootonly"), TarTransport::restore);
    stuck->startDelete(into(got));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].success);
    EXPECT_TRUE(got[1].success);
    EXPECT_FALSE(got[2].success);
    // A failed archive deletion does not stop the attempt on the filelist: both errors are
    // collected, joined by a line break.
    const std::string both =
        "Failed to delete archive: Permission denied\nFailed to delete filelist: Permission denied";
    EXPECT_EQ(stuck->getError(), both);
    EXPECT_TRUE(log.contains("ERR [7] Failed to delete archive: Permission denied"));
    EXPECT_TRUE(log.contains("ERR [7] " + Log::escape(both)));  // one line in the log
    EXPECT_TRUE(std::filesystem::exists(dir.file("rootonly/daily.tar")));
}

// Her store made by an earlier version belongs to the tools' account
// (daemon here): her job hands it over once, where it lies in her own
// directory. Another's place, a link or a hard link in it give nothing away.
TEST_F(LocalTransport, HerStoreOfTheToolsAccountIsHandedOverOnce) {
    // getpwnam() may reuse its static storage, so the uid is copied before the next call, and that
    // call's result is copied as a whole. From here on pw may describe the other account.
    const uid_t her = pw->pw_uid;
    const struct passwd tools = *getpwnam("daemon");
    // Builds a store as the tools' account would own it. With mode 0700 nobody but its owner and
    // root can enter, so a job under the other account cannot open the archive until the directory
    // changes hands.
    auto oldStore = [&](const std::string& store) {
        std::filesystem::create_directory(dir.file(store));
        std::ofstream(dir.file(store + "/daily.tar")) << "stored";
        std::ofstream(dir.file(store + "/daily.tar.filelist")) << "index.php\n";
        chmod(dir.file(store).c_str(), 0700);
        for (const std::string& name : {store, store + "/daily.tar", store + "/daily.tar.filelist"})
            ASSERT_EQ(chown(dir.file(name).c_str(), tools.pw_uid, tools.pw_gid), 0);
    };
    // Uses lstat() so that a link reports its own owner and not its target's. The check is an
    // EXPECT because gtest's fatal assertions do not work in a function that returns a value.
    auto owner = [&](const std::string& name) {
        struct stat st {};
        EXPECT_EQ(lstat(dir.file(name).c_str(), &st), 0) << name;
        return st.st_uid;
    };
    std::filesystem::create_directory(dir.file("dest/old"));
    std::ofstream(dir.file("secret")) << "root's";
    oldStore("dest/old");
    // The tools' account's link and hard link inside stay as they are.
    ASSERT_EQ(symlink(dir.file("secret").c_str(), dir.file("dest/old/link").c_str()), 0);
    // lchown() changes the link itself. chown() would follow it and give away root's secret file.
    ASSERT_EQ(lchown(dir.file("dest/old/link").c_str(), tools.pw_uid, tools.pw_gid), 0);
    std::ofstream(dir.file("toolsfile")) << "tools";
    ASSERT_EQ(chown(dir.file("toolsfile").c_str(), tools.pw_uid, tools.pw_gid), 0);
    // Both names share one inode, so changing the owner through "hard" would also change
    // toolsfile, which lies outside the store.
    ASSERT_EQ(link(dir.file("toolsfile").c_str(), dir.file("dest/old/hard").c_str()), 0);
    // In root's directory and in another account's: not hers to take.
    oldStore("rootonly/old");
    std::filesystem::create_directory(dir.file("toolsdir"));
    ASSERT_EQ(chown(dir.file("toolsdir").c_str(), tools.pw_uid, tools.pw_gid), 0);
    oldStore("toolsdir/old");

    auto r = make(dir.file("dest/old"), TarTransport::restore);
    // The former owner is named before start(). The archive opening afterwards shows the handover
    // worked, as the 0700 directory was closed to this account before.
    r->handOverFrom("daemon");
    ASSERT_EQ(startError(*r), "");
    char buf[6];
    EXPECT_EQ(read(r->getArchiveFd(), buf, 6), 6);
    r->stop();
    for (const char* name : {"dest/old", "dest/old/daily.tar", "dest/old/daily.tar.filelist"})
        EXPECT_EQ(owner(name), her) << name;
    // The link, its target and the file behind the hard link keep their owners, and the log line
    // names both entries that were passed over.
    EXPECT_EQ(owner("dest/old/link"), tools.pw_uid);
    EXPECT_EQ(owner("secret"), 0u);
    EXPECT_EQ(owner("toolsfile"), tools.pw_uid);
    EXPECT_TRUE(log.contains("NOTICE [7] Handed the tar store over to uid " + std::to_string(her) + " (" +
                             dir.file("dest/old") + "), kept as it was: hard, link"))
        << testing::PrintToString(log.got);
    // Then hers: a backup goes on in it, and nothing is handed over again.
    auto b = make(dir.file("dest/old"), TarTransport::backup);
    b->handOverFrom("daemon");
    // A backup refuses names that exist, so the old pair is removed first. The link and the hard
    // link are still in the store and do not hinder the start.
    std::filesystem::remove(dir.file("dest/old/daily.tar"));
    std::filesystem::remove(dir.file("dest/old/daily.tar.filelist"));
    ASSERT_EQ(startError(*b), "");
    b->stop();

    // In both places the directory above the store is not the account's own, so the handover is
    // withheld: the store stays closed to it, and the start fails.
    for (const char* store : {"rootonly/old", "toolsdir/old"}) {
        SCOPED_TRACE(store);
        auto t = make(dir.file(store), TarTransport::restore);
        t->handOverFrom("daemon");
        EXPECT_NE(startError(*t).find("Permission denied"), std::string::npos);
        // The failed start must not have changed owners halfway, so both the directory and a file
        // in it are checked.
        EXPECT_EQ(owner(store), tools.pw_uid);
        EXPECT_EQ(owner(std::string(store) + "/daily.tar"), tools.pw_uid);
    }
}

}  // namespace
