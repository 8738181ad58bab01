// The contained tool of a root restore, with the real tools, against a
// customer's hand-made archive: links in it lead to a terminal in
// /dev/pts, to root's FIFOs (one read by root, one that nobody reads, on
// which an open would wait for ever) and to a device node (a terminal's
// again, standing for a disk), and to root's borg base. Nothing reaches any
// of them, the job ends with its failure, and root's borg base is as it
// was: the restore had a base of its own, gone with it. A restore of "."
// is one of the whole archive.
#include "channels/Borg.h"
#include "channels/ChannelPeerSupport.h"
#include "channels/Restic.h"
#include "channels/Tar.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// Runs restores as root into a directory owned by nobody, through real borg, tar and restic
// channels, and then looks at what the tools touched outside it. SetUp lays out the store, the run
// and cache directories and the target; the makers build channels pointed at these, and the
// inherited operate drives one channel through one operation. The first test feeds crafted
// archives whose links lead out of the target and checks each place they lead to; the second
// checks that naming an archive's top restores its content. Repositories are made and filled
// before a restore, and the target is emptied before each one.
class ContainedRestorePeer : public backuptest::ChannelFixture {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        AgentFixture::SetUp();
        // This copies the struct, but its strings still point into the C library's shared buffer.
        // The tests use only the two ids.
        nobody = *getpwnam("nobody");
        // The temporary directory has to be open for passing through, or tools running as nobody
        // could not reach the store or the target below it.
        chmod(dir.path().c_str(), 0755);
        for (const char* d : {"store", "run", "rootcache", "rootrun", "cust", "cust/dst"})
            std::filesystem::create_directory(file(d));
        // Only root can enter this directory, so something that gets to the FIFOs or the node in
        // it did so with root's rights.
        ASSERT_EQ(chmod(file("rootrun").c_str(), 0700), 0);
        for (const char* d : {"store", "cust", "cust/dst"})
            ASSERT_EQ(chown(file(d).c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    }
    // The settings are made on the derived type before the pointer turns into the base type. The
    // function keeps the fixture's address and builds the paths when it is called, so it must not
    // outlive the test.
    Make borgMaker() {
        return [this](const std::string& statusName, Channels::Channel::FinishedCb report) {
            auto made = std::make_unique<Channels::Borg>(file("cache"), 7, statusName, std::move(report));
            made->runDir = file("run") + "/";
            made->toolsAccount = "nobody";
            made->rootCacheBaseDir = file("rootcache") + "/";
            return std::unique_ptr<Channels::Channel>(std::move(made));
        };
    }
    Make tarMaker() {
        return [](const std::string& statusName, Channels::Channel::FinishedCb report) {
            auto made = std::make_unique<Channels::Tar>(7, statusName, std::move(report));
            made->transportAccount = "nobody";
            return std::unique_ptr<Channels::Channel>(std::move(made));
        };
    }
    // The name is the archive's: borgImport stores the tar under "daily" and the restore asks for
    // the same one.
    json borgStorage() {
        return {{"protocol", "local"},
                {"path", file("store/repo")},
                {"password", "repo-pass"},
                {"user", "root"},
                {"name", "daily"}};
    }
    // The customer's repository, holding the tar archive as "daily".
    void borgImport(const std::string& archive) {
        // init needs a place with no repository in it.
        std::filesystem::remove_all(file("store/repo"));
        ASSERT_TRUE(operate(borgMaker(), "init", borgStorage())) << channel->getError();
        // A base directory of its own keeps this direct run's cache and records out of root's borg
        // base, which the test compares later. The echoed rc carries borg's exit status in the
        // output, where the next line looks for it.
        const std::string out = backuptest::runCommand(
            "BORG_PASSPHRASE=repo-pass BORG_BASE_DIR=" + file("importbase") + " borg import-tar " +
            file("store/repo") + "::daily " + archive + " 2>&1; echo rc=$?");
        ASSERT_NE(out.find("rc=0"), std::string::npos) << out;
    }
    // A tar archive of entries (name, link target or "" for a file).
    std::string craft(const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
        // Python's tarfile writes member names as given, so an archive can hold web/tty as a link
        // and then a file below web/tty, which packing up a real tree would not give. Order
        // matters: each link has to come before the entries that go through it. Names and targets
        // are put between single quotes without escaping, so they must hold no quote or backslash.
        std::string script =
            "import io, sys, tarfile\n"
            "with tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT) as t:\n"
            "    d = tarfile.TarInfo('web'); d.type, d.mode = tarfile.DIRTYPE, 0o755; t.addfile(d)\n";
        for (const auto& [entry, link] : entries) {
            script += "    i = tarfile.TarInfo('" + entry + "')\n";
            // The size must match the content, since addfile copies just that many bytes: "her
            // bytes" and its newline make 10.
            if (link.empty())
                script += "    i.size = 10; t.addfile(i, io.BytesIO(b'her bytes\\n'))\n";
            else
                script += "    i.type, i.linkname = tarfile.SYMTYPE, '" + link + "'; t.addfile(i)\n";
        }
        std::ofstream(file(name + ".py")) << script;
        const std::string archive = file(name + ".tar");
        backuptest::runCommand("/usr/bin/python3 " + file(name + ".py") + " " + archive);
        // The command's output is not looked at, so the archive's presence is what shows that the
        // script ran.
        EXPECT_TRUE(std::filesystem::exists(archive));
        return archive;
    }
    // Gives names only, so a change inside a file does not show here; the kept file is read
    // separately for that. find does not follow links by default.
    static std::string listing(const std::string& tree) {
        return backuptest::runCommand("cd " + tree + " && find . | sort; true");
    }

    struct passwd nobody {};
};

TEST_F(ContainedRestorePeer, AHandMadeArchiveReachesNoDeviceFifoOrRootsBorgBase) {
    for (const char* tool : {"borg", "tar", "python3"}) QV_REQUIRE_PROGRAM(tool);
    // O_NOCTTY keeps the terminal from becoming the test's controlling one. The other side can be
    // opened only after unlockpt.
    UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master.valid());
    ASSERT_EQ(grantpt(master.get()), 0);
    ASSERT_EQ(unlockpt(master.get()), 0);
    const std::string terminal = ptsname(master.get());
    // Held open and raw: whatever reaches the terminal waits at the master.
    UniqueFd slave(open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    // While this side stays open, a read at the master finds no data rather than a hang-up, even
    // if a tool opened and closed the terminal in between.
    ASSERT_TRUE(slave.valid());
    struct termios raw {};
    ASSERT_EQ(tcgetattr(slave.get(), &raw), 0);
    // Raw mode turns off echo and output processing, so bytes written to the terminal arrive at
    // the master as they were sent.
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave.get(), TCSANOW, &raw), 0);
    // Without this the read after the restore would wait for ever in the good case, where nothing
    // was written.
    ASSERT_EQ(fcntl(master.get(), F_SETFL, O_NONBLOCK), 0);
    struct stat tty {};
    ASSERT_EQ(stat(terminal.c_str(), &tty), 0);
    ASSERT_EQ(mkfifo(file("rootrun/ctl").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(file("rootrun/lonely").c_str(), 0600), 0);
    // st_rdev is the number of the device the terminal stands for, not of the file system it lies
    // on.
    ASSERT_EQ(mknod(file("rootrun/disk").c_str(), S_IFCHR | 0600, tty.st_rdev), 0);
    // Opening for reading with O_NONBLOCK returns at once though nobody writes. With this reader
    // in place a writer's open of ctl succeeds too, so bytes can arrive; lonely has no reader, and
    // a blocking open for writing would wait.
    UniqueFd reader(open(file("rootrun/ctl").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    // Root's borg base, as root's own jobs left it.
    const std::string rootBase = file("rootcache/0/borg");
    std::filesystem::create_directories(rootBase + "/.config/borg");
    std::ofstream(rootBase + "/.config/borg/kept") << "root's\n";

    // For "/dev/pts/5" this is "5", so the entry web/tty/5 passes through the link web/tty to that
    // very terminal.
    const std::string number = terminal.substr(terminal.rfind('/') + 1);
    const std::string archive = craft("devices", {{"web/tty", "/dev/pts"},
                                                  {"web/tty/" + number, ""},
                                                  {"web/run", file("rootrun")},
                                                  {"web/run/lonely", ""},
                                                  {"web/run/ctl", ""},
                                                  {"web/run/disk", ""},
                                                  {"web/c", rootBase},
                                                  {"web/c/fill0", ""}});
    struct Row {
        const char* tool;
        Make make;
        json storage;
    } rows[] = {
        {"borg", borgMaker(), borgStorage()},
        {"tar",
         tarMaker(),
         {{"protocol", "local"},
          {"path", file("store")},
          {"name", "daily.tar"},
          {"compress", false},
          {"user", "root"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tool);
        if (std::string(row.tool) == "borg")
            borgImport(archive);
        else
            std::filesystem::copy_file(archive, file("store/daily.tar"),
                                       std::filesystem::copy_options::overwrite_existing);
        // A failed assertion inside borgImport returns only from borgImport, so the test has to
        // stop itself here.
        if (HasFatalFailure()) return;
        ASSERT_EQ(chown(file("store").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
        // Taken after the import, because the init in it runs through the channel and may write to
        // this cache. Only the restore lies between this listing and the comparison.
        const std::string before = listing(file("rootcache"));
        std::filesystem::remove_all(file("cust/dst"));
        std::filesystem::create_directory(file("cust/dst"));
        ASSERT_EQ(chown(file("cust/dst").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
        // Ends, with its failure: no open waits on the FIFO nobody reads.
        EXPECT_FALSE(operate(row.make, "restore", row.storage, file("cust/dst")));
        char buffer[64];
        // Zero means that the FIFO is empty and no writer has it open. Bytes would give a positive
        // count, and a writer still holding it would give -1.
        EXPECT_EQ(read(reader.get(), buffer, sizeof buffer), 0);
        EXPECT_EQ(read(master.get(), buffer, sizeof buffer), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(listing(file("rootrun")), ".\n./ctl\n./disk\n./lonely\n");
        EXPECT_EQ(listing(file("rootcache")), before);
        EXPECT_EQ(qvtest::readFile(rootBase + "/.config/borg/kept"), "root's\n");
    }
}

// Root's restic and borg restores of ".", and borg's of "": the whole
// archive, not nothing.
TEST_F(ContainedRestorePeer, ARestoreOfTheArchivesTopIsTheWholeArchive) {
    for (const char* tool : {"borg", "restic"}) QV_REQUIRE_PROGRAM(tool);
    std::filesystem::create_directories(file("src/sub"));
    std::ofstream(file("src/a")) << "alpha\n";
    std::ofstream(file("src/sub/b")) << "beta\n";
    // The version check is state of the class and outlasts a channel, so it is cleared before each
    // channel is built.
    Make resticMaker = [this](const std::string& statusName, Channels::Channel::FinishedCb report) {
        Channels::Restic::resetVersionCheck();
        auto made = std::make_unique<Channels::Restic>(7, statusName, std::move(report));
        made->runDir = file("run") + "/";
        made->toolsAccount = "nobody";
        made->cacheBaseDir = file("rootcache") + "/";
        return std::unique_ptr<Channels::Channel>(std::move(made));
    };
    json restic = {
        {"protocol", "local"}, {"path", file("store/restic")}, {"password", "repo-pass"}, {"user", "root"}};
    ASSERT_TRUE(operate(resticMaker, "init", restic)) << channel->getError();
    ASSERT_TRUE(operate(resticMaker, "backup", restic, file("src"), {"a", "sub"})) << channel->getError();
    // The snapshot's name comes from the backup just done, so it is read before the borg
    // operations below use the fixture's channel. The rows copy the storage and therefore have to
    // be built after this.
    restic["name"] = channel->getArchiveName();
    json borg = borgStorage();
    ASSERT_TRUE(operate(borgMaker(), "init", borg)) << channel->getError();
    ASSERT_TRUE(operate(borgMaker(), "backup", borg, file("src"), {"a", "sub"})) << channel->getError();
    struct Row {
        const char* tool;
        Make make;
        json storage;
        std::string path;
    } rows[] = {
        {"restic", resticMaker, restic, "."},
        {"borg", borgMaker(), borg, "."},
        {"borg", borgMaker(), borg, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.tool) + " '" + row.path + "'");
        std::filesystem::remove_all(file("cust/dst"));
        std::filesystem::create_directory(file("cust/dst"));
        ASSERT_EQ(chown(file("cust/dst").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
        // Success alone would not do, since a path that matches nothing could also end well. The
        // contents read below show that both a top-level file and one in a subdirectory came back.
        ASSERT_TRUE(operate(row.make, "restore", row.storage, file("cust/dst"), {row.path}))
            << channel->getError();
        EXPECT_EQ(qvtest::readFile(file("cust/dst/a")), "alpha\n");
        EXPECT_EQ(qvtest::readFile(file("cust/dst/sub/b")), "beta\n");
    }
    // Clears the check once more, so that tests run later in this process do not start with its
    // result.
    Channels::Restic::resetVersionCheck();
}

}  // namespace
