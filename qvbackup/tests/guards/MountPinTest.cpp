// A root tool's working directory pinned in a private mount namespace: the
// customer swaps the base directory, or a directory of hers in a root base,
// for a link to root's files while the tool runs, and the tool still sees
// the base at its path and follows no link the customer could change, while
// root's own part stays writable and follows root's links; "/" as base is
// entered itself; a base that is no longer what was opened, or a path that
// leaves it, is refused; a staging directory appears at a private path.
#include "Util/EventLoop.h"
#include "common/process/Process.h"
#include "common/process/TrustedDir.h"
#include "guards/MountPin.h"
#include "support/EventLoopTestSupport.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <thread>

namespace {

class MountPinTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        struct passwd* pw = getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        nobody = pw->pw_uid;
        chmod(dir.path().c_str(), 0755);
        for (const char* d :
             {"home", "home/cust", "home/cust/site", "home/rootsite", "secret", "run", "open", "sync"})
            ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir.file("secret").c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.file("open").c_str(), 01777), 0);
        std::ofstream(dir.file("secret/x")) << "root's secret\n";
        for (const char* site : {"home/cust/site", "home/rootsite"}) {
            std::ofstream(dir.file(std::string(site) + "/a")) << "alpha\n";
            ASSERT_EQ(symlink(dir.file("secret").c_str(), dir.file(std::string(site) + "/l").c_str()), 0);
        }
        for (const char* mine : {"home/cust", "home/cust/site", "home/cust/site/a"})
            ASSERT_EQ(chown(dir.file(mine).c_str(), nobody, nobody), 0);
    }

    // Runs script in the pinned child; between its start and its work
    // (marked by a file) runs between().
    void run(MountPin& pin, const std::string& script, const std::function<void()>& between = {}) {
        EventLoop loop;
        Process p(loop);
        pin.applyTo(p);
        const std::string mark = dir.file("sync/mark");
        const std::string go = dir.file("sync/go");
        std::filesystem::remove(mark);
        std::filesystem::remove(go);
        const std::string wait = ": > " + mark + "; i=0; while [ ! -e " + go +
                                 " ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; ";
        p.exec("/bin/sh", {"-c", wait + script}, 60);
        p.startWatchers();
        // The loop has nothing to do until the child ends: the mark is
        // waited for here.
        for (int i = 0; i < 300 && !std::filesystem::exists(mark); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(std::filesystem::exists(mark));
        if (between) between();
        std::ofstream(go).close();
        ASSERT_TRUE(qvtest::runUntil(
            loop, [&] { return !p.isRunning(); }, 60));
        out = p.stdoutData();
        err = p.stderrData();
        exitCode = p.exitCode();
    }

    std::unique_ptr<MountPin> pinBase(const std::string& base, const std::vector<std::string>& needed = {},
                                      const std::list<std::string>& paths = {"."}) {
        TrustedDir opened = TrustedDir::open(base.starts_with('/') ? base : dir.file(base), "Open");
        return MountPin::forBackup(opened.fd.get(), needed, paths);
    }

    // The customer swaps her directory for a link to root's.
    void swapForLink(const std::string& base) {
        ASSERT_EQ(rename(dir.file(base).c_str(), dir.file(base + ".old").c_str()), 0);
        ASSERT_EQ(symlink(dir.file("secret").c_str(), dir.file(base).c_str()), 0);
    }

    qvtest::TempDir dir;
    uid_t nobody = 0;
    std::string out;
    std::string err;
    int exitCode = -1;
};

TEST_F(MountPinTest, TheToolFollowsNoLinkACustomerCanChangeAndRootsPartStaysAsItIs) {
    const std::string cat = "cat a; cat l/x 2>/dev/null || echo nolink";
    struct Case {
        const char* base;
        std::string script;
        std::string swapped;  // by the customer while the tool runs
        std::string out;
    } cases[] = {
        {"home/cust/site", cat, "home/cust/site", "alpha\nnolink\n"},
        // Root's own link in root's own directory.
        {"home/rootsite", cat + "; touch b && echo written", "", "alpha\nroot's secret\nwritten\n"},
        // Her directory in a base of root's.
        {"home", "cat cust/site/x 2>/dev/null || echo nolink; cat rootsite/l/x", "home/cust/site",
         "nolink\nroot's secret\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        std::unique_ptr<MountPin> pin = pinBase(c.base, {dir.file("run")});
        EXPECT_EQ(pin->path(), dir.file(c.base));
        run(*pin, "pwd; " + c.script + "; [ -e " + dir.file("run") + " ] && echo run", [&] {
            if (!c.swapped.empty()) swapForLink(c.swapped);
        });
        EXPECT_EQ(exitCode, 0) << err;
        EXPECT_EQ(out, dir.file(c.base) + "\n" + c.out + "run\n");
        if (!c.swapped.empty()) {
            std::filesystem::remove(dir.file(c.swapped));
            std::filesystem::rename(dir.file(c.swapped + ".old"), dir.file(c.swapped));
        }
    }
    // Nothing of the namespace is left here.
    EXPECT_TRUE(std::filesystem::exists(dir.file("home/rootsite/b")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("secret/b")));
}

// Mounted on "/", the copy would lie above the root every path starts from:
// the tool's root is the copy itself. /tmp and a customer's directory follow
// no link; root's links (the loader's among them) still lead the way.
TEST_F(MountPinTest, TheRootAsBaseIsEnteredItself) {
    const std::string site = dir.file("home/cust/site");
    std::unique_ptr<MountPin> pin = pinBase("/", {}, {site.substr(1)});
    EXPECT_EQ(pin->path(), "/");
    run(*pin, "pwd; cat " + site + "/x 2>/dev/null || echo nolink; readlink /proc/self/root",
        [&] { swapForLink("home/cust/site"); });
    EXPECT_EQ(exitCode, 0) << err;
    EXPECT_EQ(out, "/\nnolink\n/\n");
}

TEST_F(MountPinTest, APathThatLeavesTheBaseIsRefused) {
    // Her link in root's base (made by her before root took the directory
    // back), and root's own links that lead out of the base.
    ASSERT_EQ(symlink("rootsite", dir.file("home/link").c_str()), 0);
    ASSERT_EQ(lchown(dir.file("home/link").c_str(), nobody, nobody), 0);
    ASSERT_EQ(symlink("../secret", dir.file("home/up").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("secret").c_str(), dir.file("home/abs").c_str()), 0);
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {"../secret", "the path '../secret' leaves the backup directory"},
        {"rootsite/../../secret", "the path 'rootsite/../../secret' leaves the backup directory"},
        {dir.file("secret"), "the path '" + dir.file("secret") + "' leaves the backup directory"},
        {"link/a", "the path 'link/a' runs through the link 'link'"},
        // Below her directory too, where the pin would only stop the link
        // by its mount: the tools that run unpinned take the same check.
        {"cust/site/l/x", "the path 'cust/site/l/x' runs through the link 'cust/site/l'"},
        // Root's, but the way to the base (the test's temporary directory)
        // is not root's alone.
        {"up/x",
         "the path 'up/x' runs through the link 'up', which leads out of the backup directory, where '"},
        {"abs/x",
         "the path 'abs/x' runs through the link 'abs', which leads out of the backup directory, where '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            pinBase("home", {}, {"rootsite", c.path});
            ADD_FAILURE() << "not refused";
        } catch (const std::exception& e) {
            const std::string expected =
                "Failed to pin the backup directory (" + dir.file("home") + "): " + c.reason;
            if (c.reason.ends_with("where '"))
                EXPECT_TRUE(std::string(e.what()).starts_with(expected)) << e.what();
            else
                EXPECT_EQ(std::string(e.what()), expected);
        }
    }
    // A link as the path itself is saved as a link.
    EXPECT_NO_THROW(pinBase("home", {}, {"link"}));
}

// Links only root can change (root's, in root's own directories) lead the
// way as they always did, relative or absolute, and the tool finds what lies
// behind them; her directory behind such a link still follows no link.
TEST_F(MountPinTest, ALinkOnlyRootCanChangeIsFollowed) {
    ASSERT_EQ(mkdir(dir.file("home/srv").c_str(), 0755), 0);
    ASSERT_EQ(symlink("rootsite", dir.file("home/rel").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("home/rootsite").c_str(), dir.file("home/srv/www").c_str()), 0);
    ASSERT_EQ(symlink("srv/www", dir.file("home/www").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("home/cust").c_str(), dir.file("home/custl").c_str()), 0);
    std::unique_ptr<MountPin> pin;
    ASSERT_NO_THROW(pin = pinBase("home", {}, {"rel/a", "www/a", "custl/site"}));
    run(*pin, "cat rel/a www/a; cat custl/site/l/x 2>/dev/null || echo nolink",
        [&] { swapForLink("home/cust/site"); });
    EXPECT_EQ(exitCode, 0) << err;
    EXPECT_EQ(out, "alpha\nalpha\nnolink\n");
}

// Root's link out of the base, on ways from "/" only root can change (a
// tree in /run, as /tmp is not root's alone): the tool follows it, and her
// directory in the tree it leads to follows no link she swaps in.
TEST_F(MountPinTest, RootsLinkOutOfTheBaseIsFollowedAndHerTreeThereIsPinned) {
    const qvtest::TempDir tree("/run");
    const std::string& top = tree.path();
    for (const char* d : {"/base", "/srv", "/srv/www", "/srv/www/cust", "/srv/www/cust/site"})
        ASSERT_EQ(mkdir((top + d).c_str(), 0755), 0);
    std::ofstream(top + "/srv/www/a") << "alpha\n";
    for (const char* mine : {"/srv/www/cust", "/srv/www/cust/site"})
        ASSERT_EQ(chown((top + mine).c_str(), nobody, nobody), 0);
    ASSERT_EQ(symlink((top + "/srv/www").c_str(), (top + "/base/www").c_str()), 0);
    std::unique_ptr<MountPin> pin;
    ASSERT_NO_THROW(pin = pinBase(top + "/base", {}, {"www/a", "www/cust/site"}));
    run(*pin, "cat www/a; cat www/cust/site/x 2>/dev/null || echo nolink", [&] {
        ASSERT_EQ(rename((top + "/srv/www/cust/site").c_str(), (top + "/srv/www/cust/site.old").c_str()), 0);
        ASSERT_EQ(symlink(dir.file("secret").c_str(), (top + "/srv/www/cust/site").c_str()), 0);
    });
    EXPECT_EQ(exitCode, 0) << err;
    EXPECT_EQ(out, "alpha\nnolink\n");
}

TEST_F(MountPinTest, ABaseThatIsNoLongerTheOpenedOneIsRefused) {
    struct Case {
        const char* label;
        std::function<void()> change;
        std::string error;
    } cases[] = {
        {"a directory in its place",
         [&] {
             rename(dir.file("home/cust/site").c_str(), dir.file("home/cust/site.old").c_str());
             mkdir(dir.file("home/cust/site").c_str(), 0755);
         },
         "The backup directory changed while it was opened\n"},
        {"a link in its place", [&] { swapForLink("home/cust/site"); },
         "The backup directory's path changed while it was opened: Not a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(dir.file("home/cust/site"));
        std::filesystem::remove_all(dir.file("home/cust/site.old"));
        mkdir(dir.file("home/cust/site").c_str(), 0755);
        std::unique_ptr<MountPin> pin = pinBase("home/cust/site");
        c.change();
        EventLoop loop;
        Process p(loop);
        pin->applyTo(p);
        p.exec("/bin/echo", {"ran"}, 30);
        p.startWatchers();
        ASSERT_TRUE(qvtest::runUntil(
            loop, [&] { return !p.isRunning(); }, 30));
        EXPECT_EQ(p.exitCode(), 71);
        EXPECT_EQ(p.stdoutData(), "");
        EXPECT_EQ(p.stderrData(), c.error);
    }
}

// The cover of a way a customer can change must not hide what the tool
// needs: refused up front, naming both. A sticky directory (as /tmp) is
// such a way when the next directory is a customer's.
TEST_F(MountPinTest, ACoverThatWouldHideWhatTheToolNeedsIsRefused) {
    for (const char* d : {"open/cust", "open/cust/site"}) {
        ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.file(d).c_str(), nobody, nobody), 0);
    }
    struct Case {
        std::string base;
        std::string needed;
        std::string cover;
        std::string shown;
    } cases[] = {
        {"home/cust/site", dir.file("home/cust/cache/"), dir.file("home/cust"), dir.file("home/cust/cache")},
        {"open/cust/site", dir.file("open"), dir.file("open"), dir.file("open")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        try {
            pinBase(c.base, {dir.file("run"), c.needed});
            ADD_FAILURE() << "not refused";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Failed to pin the backup directory (" + dir.file(c.base) + "): " + c.cover +
                          ", which others than root can change, holds " + c.shown + ", which the tool needs");
        }
    }
    // Without such a need the sticky directory's way is covered.
    std::unique_ptr<MountPin> pin = pinBase("open/cust/site", {dir.file("run")});
    run(*pin, "pwd; ls " + dir.file("open"));
    EXPECT_EQ(exitCode, 0) << err;
    EXPECT_EQ(out, dir.file("open/cust/site") + "\ncust\n");
}

// The tool of a restore writes its own directory and the places it is given,
// and nothing else: not by "..", not by a link, not by a hard link of a file
// elsewhere.
TEST_F(MountPinTest, AStagingDirectoryAppearsAtAPrivatePath) {
    ASSERT_EQ(mkdir(dir.file("home/cust/stage").c_str(), 0700), 0);
    UniqueFd staging(open(dir.file("home/cust/stage").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(staging.valid());
    const std::string at = dir.file("run/restore.7");
    ASSERT_EQ(symlink(dir.file("home/rootsite").c_str(), dir.file("home/cust/stage/lnk").c_str()), 0);
    {
        std::unique_ptr<MountPin> pin = MountPin::forRestore(staging.get(), at, {dir.file("sync")});
        struct stat st {};
        ASSERT_EQ(stat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        const std::string escapes = "for w in ../escaped lnk/escaped " + dir.file("secret/escaped") +
                                    "; do (echo x > $w) 2>/dev/null && echo wrote $w; done; ln " +
                                    dir.file("secret/x") + " hl 2>/dev/null && echo linked; ";
        run(*pin, escapes + "pwd; echo restored > f", [&] {
            rename(dir.file("home/cust/stage").c_str(), dir.file("home/cust/moved").c_str());
            symlink(dir.file("secret").c_str(), dir.file("home/cust/stage").c_str());
        });
        EXPECT_EQ(exitCode, 0) << err;
        EXPECT_EQ(out, at + "\n");
    }
    EXPECT_EQ(qvtest::readFile(dir.file("home/cust/moved/f")), "restored\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("secret/f")));
    for (const char* escaped :
         {"run/escaped", "home/rootsite/escaped", "secret/escaped", "home/cust/moved/hl"})
        EXPECT_FALSE(std::filesystem::exists(dir.file(escaped))) << escaped;
    EXPECT_FALSE(std::filesystem::exists(at));
}

}  // namespace

// A read-only mount stops no write to a device node or a FIFO: the restore's
// tool reaches root's FIFOs (one with a reader, one without, which would
// hold an open for ever), a device node (a terminal's, standing for a disk)
// and a terminal in /dev/pts, and writes none of them; it finds an empty
// place of its own over root's cache, which it may fill, and which is gone
// with it.
TEST_F(MountPinTest, TheRestoreToolWritesNoDeviceOrFifoOutsideItsTree) {
    UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master.valid());
    ASSERT_EQ(grantpt(master.get()), 0);
    ASSERT_EQ(unlockpt(master.get()), 0);
    const std::string terminal = ptsname(master.get());
    struct stat tty {};
    ASSERT_EQ(stat(terminal.c_str(), &tty), 0);
    // Held open, raw: whatever reaches the terminal waits at the master.
    UniqueFd slave(open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(slave.valid());
    struct termios raw {};
    ASSERT_EQ(tcgetattr(slave.get(), &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave.get(), TCSANOW, &raw), 0);
    ASSERT_EQ(mkfifo(dir.file("secret/ctl").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.file("secret/lonely").c_str(), 0600), 0);
    ASSERT_EQ(mknod(dir.file("secret/disk").c_str(), S_IFCHR | 0600, tty.st_rdev), 0);
    UniqueFd reader(open(dir.file("secret/ctl").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    ASSERT_EQ(mkdir(dir.file("cache").c_str(), 0700), 0);
    std::ofstream(dir.file("cache/roots")) << "root's cache\n";
    ASSERT_EQ(mkdir(dir.file("stage").c_str(), 0700), 0);
    UniqueFd staging(open(dir.file("stage").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(staging.valid());
    {
        std::unique_ptr<MountPin> pin = MountPin::forRestore(staging.get(), dir.file("run/restore.8"),
                                                             {dir.file("sync")}, {dir.file("cache")});
        std::string script = "ls -A " + dir.file("cache") + "; ";
        for (const std::string& target :
             {dir.file("secret/ctl"), dir.file("secret/lonely"), dir.file("secret/disk"), terminal,
              dir.file("secret/new"), dir.file("cache/roots")})
            script += "(echo x > " + target + ") 2>/dev/null && echo wrote " + target + "; ";
        script += "echo mine > " + dir.file("cache/mine") + " && cat " + dir.file("cache/mine") +
                  "; echo restored > f && mknod d c 1 3 && (echo x > d) 2>/dev/null || echo nodev";
        // ssh's password mode still gets a terminal of its own.
        script +=
            "; /usr/bin/python3 -c 'import os, pty; m, s = pty.openpty(); os.write(s, b\"pty\"); "
            "print(os.read(m, 3).decode())'";
        run(*pin, script);
        EXPECT_EQ(exitCode, 0) << err;
        EXPECT_EQ(out, "wrote " + dir.file("cache/roots") + "\nmine\nnodev\npty\n");
    }
    char buffer[64];
    EXPECT_EQ(read(reader.get(), buffer, sizeof buffer), 0);
    ASSERT_EQ(fcntl(master.get(), F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(read(master.get(), buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(std::filesystem::exists(dir.file("secret/new")));
    EXPECT_EQ(qvtest::readFile(dir.file("cache/roots")), "root's cache\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("cache/mine")));
    EXPECT_EQ(qvtest::readFile(dir.file("stage/f")), "restored\n");
}
