// Root's jobs and the storage they use, with the real tools: a repository the
// customer (nobody) can change holds her links to root's files; her link is
// the repository's path itself; root's own links lead root's backups as they
// always did; and a customer's own tar job names another customer's store.
#include "ChannelPeerSuite.h"
#include "JobRecords.h"
#include "RequestHelpers.h"
#include "Util/EventWatcherTimer.h"
#include "Util/MountOwners.h"
#include "Util/StringUtil.h"
#include "Util/UniqueFd.h"
#include "Util/WatcherPtr.h"
#include "channels/Borg.h"
#include "channels/Restic.h"
#include "channels/Tar.h"
#include "common/process/Process.h"
#include "common/process/TrustedDir.h"
#include "guards/GrowthWatch.h"
#include "guards/LeaseBreakWatch.h"
#include "guards/MountPin.h"
#include "guards/PreStart.h"
#include "guards/RestoreStaging.h"
#include "guards/SparseFiles.h"
#include "guards/StallWatch.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using backuptest::ChannelFixture;

// Her process of the listed runs' tests, the name of the files that start
// her moves (one more each run), and the runs.
FILE* listedHolder = nullptr;
// His, where a test holds a listed run at a file of his.
FILE* listedHisHolder = nullptr;
std::string listedGo;
int listedRuns = 0;

class RootStoragePeer : public ChannelFixture {
protected:
    // A FUSE server of the tests' own, copied where her account can run it
    // whatever the checkout's place.
    std::string herProgram(const char* name, const char* built) {
        const std::string program = file(name);
        std::filesystem::copy_file(built, program);
        chmod(program.c_str(), 0755);
        return program;
    }
    // Her quickfs daemon writes each request of root's it answers to the
    // file returned (QUICKFS_ROOT_LOG=, given in setting for its
    // environment), made here empty and writable by her daemon.
    std::string herDaemonLogsRoot(std::string& setting) {
        const std::string log = file("rootlog");
        std::ofstream(log).flush();
        chmod(log.c_str(), 0666);
        setting = "QUICKFS_ROOT_LOG=" + log;
        return log;
    }
    // Root's tar store, given to the tools' account (daemon) as tar jobs
    // want it.
    std::string tarStoreOfTheToolsAccount() {
        const std::string store = file("tarstore");
        std::filesystem::create_directory(store);
        if (chown(store.c_str(), getpwnam("daemon")->pw_uid, 0) != 0) ADD_FAILURE() << "chown " << store;
        return store;
    }
    // Her own restic jobs: run as her account, their run directory hers.
    Make herResticJobs() {
        return [this](const std::string& statusName, Channels::Channel::FinishedCb report) {
            Channels::Restic::resetVersionCheck();
            auto made = std::make_unique<Channels::Restic>(7, statusName, std::move(report));
            made->runDir = file("cust/run") + "/";
            made->cacheBaseDir = file("cache");
            return std::unique_ptr<Channels::Channel>(std::move(made));
        };
    }
    // Her repository cust/repo, holding her file "a" ("hers\n"), and her
    // restore target cust/dst with the directories below it.
    void herRepoHoldingA(const Make& herRestic, std::initializer_list<const char*> below) {
        const std::string src = file("cust/src"), dst = file("cust/dst"), repo = file("cust/repo");
        for (const std::string& d : {src, dst, file("cust/run")}) std::filesystem::create_directory(d);
        for (const char* d : below) std::filesystem::create_directory(dst + "/" + d);
        std::ofstream(src + "/a") << "hers\n";
        backuptest::runCommand("chown -R nobody " + file("cust"));
        ASSERT_TRUE(operate(herRestic, "init", storage("restic", repo, nobody.pw_name)))
            << channel->getError();
        ASSERT_TRUE(operate(herRestic, "backup", storage("restic", repo, nobody.pw_name), src, {"a"}))
            << channel->getError();
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        AgentFixture::SetUp();
        nobody = *getpwnam("nobody");
        chmod(dir.path().c_str(), 0755);
        for (const char* d : {"store", "run", "cache", "src", "outside", "outside/conf.d", "cust"})
            std::filesystem::create_directory(file(d));
        chmod(file("store").c_str(), 0700);
        chmod(file("run").c_str(), 0700);
        ASSERT_EQ(chown(file("cust").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
        std::ofstream(file("src/index.php")) << "site\n";
        // Root's 0640 file, standing for /etc/shadow.
        std::ofstream(file("outside/shadow")) << "root:$y$secret:19000::::::\n";
        chmod(file("outside/shadow").c_str(), 0640);
    }
    Make maker(const std::string& tool) {
        return [this, tool](const std::string& statusName, Channels::Channel::FinishedCb report) {
            std::unique_ptr<Channels::Channel> made;
            if (tool == "restic") {
                Channels::Restic::resetVersionCheck();
                auto channel = std::make_unique<Channels::Restic>(7, statusName, std::move(report));
                channel->runDir = file("run") + "/";
                // The test's own: root's list of names there is named by
                // the job's id, which every test shares.
                channel->cacheBaseDir = file("cache") + "/";
                channel->toolsAccount = "daemon";
                made = std::move(channel);
            } else if (tool == "borg") {
                auto channel =
                    std::make_unique<Channels::Borg>(file("cache"), 7, statusName, std::move(report));
                channel->runDir = file("run") + "/";
                channel->rootCacheBaseDir = file("cache") + "/";
                channel->toolsAccount = "daemon";
                made = std::move(channel);
            } else {
                auto channel = std::make_unique<Channels::Tar>(7, statusName, std::move(report));
                channel->transportAccount = "daemon";
                made = std::move(channel);
            }
            return made;
        };
    }
    json storage(const std::string& tool, const std::string& path, const std::string& user = "root") {
        if (tool == "tar")
            return {{"protocol", "local"},
                    {"path", path},
                    {"name", "daily"},
                    {"compress", false},
                    {"user", user}};
        return {{"protocol", "local"},
                {"path", path},
                {"password", "repo-pass"},
                {"user", user},
                {"name", tool == "restic" ? "latest" : "daily"}};
    }
    // Fails (the start throws or the run reports a failure) with text in
    // the error.
    void refused(const std::string& tool, const std::string& kind, const json& target,
                 const std::string& text, const std::string& base = {}) {
        std::string error;
        try {
            EXPECT_FALSE(
                operate(maker(tool), kind, target, base.empty() ? file("src") : base,
                        kind == "backup" ? std::list<std::string>{"index.php"} : std::list<std::string>{}));
            error = channel->getError();
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(text), std::string::npos) << error;
        // Nothing of a file she pointed at is shown.
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
    bool have(const char* tool) {
        if (qvtest::haveProgram(tool)) return true;
        if (qvtest::inCi()) ADD_FAILURE() << tool << " missing";
        return false;
    }

    // A backup of her tree by root's tool while she holds a lease on one
    // file; with sparse, her tree also holds sparse files.
    void leasedBackup(const std::string& tool, bool sparse = false);
    // The paths root's backup stored.
    std::string stored(const std::string& tool);

    struct passwd nobody {};

    // The tests' own FUSE daemon (qvtest_stuckfs) mounted at `at`, its files
    // owned by uid; unmounted with the object, whatever happens in it.
    struct StuckFs {
        pid_t daemon = -1;
        std::string at;
        StuckFs() = default;
        StuckFs(const StuckFs&) = delete;
        StuckFs& operator=(const StuckFs&) = delete;
        ~StuckFs() {
            if (daemon <= 0) return;
            kill(daemon, SIGKILL);
            waitpid(daemon, nullptr, 0);
            umount2(at.c_str(), MNT_DETACH);
        }
    };
    // Mounts it (mode: "--slow", "--swap" or nullptr) and waits until it
    // serves its file (`file`, 65,536 bytes); false where it cannot mount
    // here (outside CI: the caller skips).
    bool mountStuckFs(StuckFs& fs, const char* mode, uid_t uid, const std::string& at, const char* file) {
#ifdef QVTEST_STUCKFS
        const std::string owner = "uid=" + std::to_string(uid);
        fs.at = at;
        fs.daemon = fork();
        EXPECT_GE(fs.daemon, 0);
        if (fs.daemon == 0) {
            if (mode)
                execl(QVTEST_STUCKFS, QVTEST_STUCKFS, mode, "-f", "-o", owner.c_str(), at.c_str(),
                      static_cast<char*>(nullptr));
            else
                execl(QVTEST_STUCKFS, QVTEST_STUCKFS, "-f", "-o", owner.c_str(), at.c_str(),
                      static_cast<char*>(nullptr));
            _exit(127);
        }
        const std::string served = at + "/" + file;
        struct stat st {};
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(qvtest::kReadyWait);
        while ((stat(served.c_str(), &st) != 0 || st.st_size != 65536) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (st.st_size == 65536 && st.st_uid == uid) return true;
        if (waitpid(fs.daemon, nullptr, WNOHANG) == fs.daemon && !qvtest::inCi()) return false;
        ADD_FAILURE() << "the test's file system did not come up at " << at;
        return false;
#else
        (void)fs, (void)mode, (void)uid, (void)at, (void)file;
        return false;
#endif
    }

    // This process's threads: one held in a file system shares the test
    // thread's mount namespace, which the test can leave only once it ends.
    static size_t threads() {
        size_t n = 0;
        for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
        return n;
    }

    // Her own FUSE daemon, mounted as she mounts it (through fusermount3,
    // with allow_other); killed and unmounted with the object.
    struct HerFs {
        pid_t daemon = -1;
        std::string at;
        HerFs() = default;
        HerFs(const HerFs&) = delete;
        HerFs& operator=(const HerFs&) = delete;
        ~HerFs() { stop(); }
        void stop() {
            if (daemon > 0) {
                kill(daemon, SIGKILL);
                waitpid(daemon, nullptr, 0);
            }
            if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
            daemon = -1;
            at.clear();
        }
    };
    // Runs program (flag, where given, first) as uid/gid on `at`, with env
    // where given, and waits until the kernel lists the mount as hers (a
    // look at it could hang); uid 0: root's own (as a network mount of
    // root's that stopped answering). False where it did not come up in
    // time. Any thread of the test.
    static bool mountHers(HerFs& fs, const std::string& program, const char* flag, const std::string& at,
                          uid_t uid, gid_t gid, char* const* env = nullptr) {
        fs.at = at;
        fs.daemon = fork();
        if (fs.daemon < 0) return false;
        if (fs.daemon == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
            std::vector<const char*> args = {program.c_str()};
            if (flag) args.push_back(flag);
            for (const char* a : {"-f", "-o", "allow_other"}) args.push_back(a);
            args.push_back(at.c_str());
            args.push_back(nullptr);
            execve(program.c_str(), const_cast<char* const*>(args.data()), env ? env : environ);
            _exit(127);
        }
        auto listed = [&] {
            const MountOwners table = MountOwners::read();
            for (const MountOwners::Mount& m : table.mounts())
                if ((uid == 0 ? !m.madeBy : m.madeBy == uid) && m.point == at) return true;
            return false;
        };
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(qvtest::kReadyWait);
        while (!listed()) {
            if (std::chrono::steady_clock::now() >= deadline ||
                waitpid(fs.daemon, nullptr, WNOHANG) == fs.daemon)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Her file system (program, logging root's requests through setting)
    // that a seam of the job mounts at point, as hers, by mountLateNow(): the
    // seams are plain functions, some called on a check thread, so it is
    // reached through `late`. Mounted once; unmounted with the object.
    struct LateFs {
        std::string program, setting, point;
        HerFs fs;
        std::atomic<bool> mounted{false};
        ~LateFs() {
            if (late == this) late = nullptr;
        }
    };
    static inline LateFs* late = nullptr;
    void armLate(LateFs& fs, const std::string& program, const std::string& setting,
                 const std::string& point) {
        fs.program = program;
        fs.setting = setting;
        fs.point = point;
        late = &fs;
    }
    static void mountLateNow() {
        if (!late || late->mounted) return;
        char* const env[] = {late->setting.data(), nullptr};
        late->mounted = mountHers(late->fs, late->program, nullptr, late->point, herUid(), herGid(), env);
    }
    static uid_t herUid() {
        return getpwnam("nobody")->pw_uid;
    }
    static gid_t herGid() {
        return getpwnam("nobody")->pw_gid;
    }
    // Runs act; where it has not come back within the readiness bound (held
    // by her daemon that never answers), her daemon is killed, which ends
    // the wait. True where it had to be.
    static bool heldUntilKilled(HerFs& fs, const std::function<void()>& act) {
        std::atomic<bool> done{false}, held{false};
        std::thread watchdog([&] {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::duration<double>(qvtest::kReadyWait);
            while (!done && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!done) {
                held = true;
                kill(fs.daemon, SIGKILL);
            }
        });
        act();
        done = true;
        watchdog.join();
        return held;
    }
    // His directory that she may write to through an ACL entry of hers
    // (rwx) alone: 0755, its group bits becoming the ACL's mask (0775).
    void letHerWrite(const std::string& dir) {
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        // The kernel's form: a version, then (tag, permissions, id) each:
        // her user, the owner's group, the mask, others.
        struct Entry {
            uint16_t tag, perm;
            uint32_t id;
        };
        const struct {
            uint32_t version;
            Entry entries[5];
        } acl{2, {{0x01, 7, ~0u}, {0x02, 7, nobody.pw_uid}, {0x04, 5, ~0u}, {0x10, 7, ~0u}, {0x20, 5, ~0u}}};
        ASSERT_EQ(setxattr(dir.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0), 0)
            << strerror(errno);
    }

    // Root's restic backup of her, his and tmp below home (a new
    // repository; stalls of 2 s), her process moving after each run's look,
    // before restic starts: step (python lines) sets p, her file's path, from
    // n and dir (sys.argv[3]); her file is made there, leased, its
    // descriptor left in a socket's queue and hers closed. Whether the job
    // answered OK; listedRuns counts the runs.
    bool listedBackup(const std::string& home, const std::string& step, const std::string& dir) {
        listedRuns = 0;
        listedHolder =
            popen(("runuser -u nobody -- /usr/bin/python3 -c 'import fcntl, os, signal, socket, sys, time\n"
                   "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
                   "end = time.monotonic() + 120\n"
                   "a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                   "n = 1\n"
                   "while time.monotonic() < end and not os.path.exists(sys.argv[2]):\n"
                   "    if not os.path.exists(sys.argv[1] + \".\" + str(n)):\n"
                   "        time.sleep(0.02)\n"
                   "        continue\n" +
                   step +
                   "    with open(p, \"w\") as f: f.write(\"hers\\n\")\n"
                   "    fd = os.open(p, os.O_RDONLY)\n"
                   "    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
                   "    socket.send_fds(a, [b\"x\"], [fd])\n"
                   "    os.close(fd)\n"
                   "    print(\"ready\", flush=True)\n"
                   "    n += 1\n' " +
                   listedGo + " " + file("done") + " " + dir)
                      .c_str(),
                  "r");
        EXPECT_NE(listedHolder, nullptr);
        if (!listedHolder) return false;
        EXPECT_TRUE(operate(maker("restic"), "init", storage("restic", file("store/repo"))))
            << channel->getError();
        GrowthWatch::_made = [] {
            std::ofstream(listedGo + "." + std::to_string(++listedRuns)).close();
            char line[64] = {};
            ASSERT_NE(fgets(line, sizeof line, listedHolder), nullptr);
            ASSERT_EQ(std::string(line), "ready\n");
        };
        const auto stallTime = StallWatch::stallTime;
        StallWatch::stallTime = std::chrono::seconds(2);
        const bool ok = operate(maker("restic"), "backup", storage("restic", file("store/repo")), home,
                                {"her", "his", "tmp"});
        StallWatch::stallTime = stallTime;
        GrowthWatch::_made = nullptr;
        std::ofstream(file("done")).close();
        pclose(listedHolder);
        listedHolder = nullptr;
        return ok;
    }
};

// Where the tests' own FUSE daemon is missing: a failure in CI, else a skip.
#ifndef QVTEST_STUCKFS
#define NEEDS_STUCKFS()                                                              \
    do {                                                                             \
        if (qvtest::inCi()) FAIL() << "built without libfuse3";                      \
        GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)"; \
    } while (0)
#else
#define NEEDS_STUCKFS()                                                               \
    do {                                                                              \
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse"; \
    } while (0)
#endif

// Her repository, or her link to another's: root's tool never starts on it.
TEST_F(RootStoragePeer, HerLinksInOrAtARepositoryAreRefusedBeforeTheToolStarts) {
    struct Row {
        const char* tool;
        const char* entry;  // her link inside the repository, to target
        const char* target;
    } rows[] = {
        {"borg", "lock.roster", "outside/shadow"}, {"borg", "config", "outside/shadow"},
        {"restic", "snapshots", "outside/conf.d"}, {"restic", "index", "outside/conf.d"},
        {"restic", "locks", "outside/conf.d"},
    };
    for (const char* tool : {"borg", "restic"}) {
        SCOPED_TRACE(tool);
        if (!have(tool)) continue;
        std::filesystem::remove_all(file("store/repo"));
        ASSERT_TRUE(operate(maker(tool), "init", storage(tool, file("store/repo")))) << channel->getError();
        ASSERT_TRUE(
            operate(maker(tool), "backup", storage(tool, file("store/repo")), file("src"), {"index.php"}))
            << channel->getError();
        const std::string rootRepo = sums(file("store/repo"));
        for (const Row& row : rows) {
            if (std::string(row.tool) != tool) continue;
            SCOPED_TRACE(row.entry);
            // A copy of the repository that she owns, with her link in it.
            std::filesystem::remove_all(file("cust/repo"));
            backuptest::runCommand("cp -a " + file("store/repo") + " " + file("cust/repo") +
                                   " && chown -R nobody " + file("cust/repo"));
            std::filesystem::remove_all(file(std::string("cust/repo/") + row.entry));
            ASSERT_EQ(symlink(file(row.target).c_str(), file(std::string("cust/repo/") + row.entry).c_str()),
                      0);
            ASSERT_EQ(
                lchown(file(std::string("cust/repo/") + row.entry).c_str(), nobody.pw_uid, nobody.pw_gid), 0);
            for (const char* kind : {"backup", "restore", "delete"}) {
                SCOPED_TRACE(kind);
                refused(tool, kind, storage(tool, file("cust/repo")), "Refused the storage (");
            }
            EXPECT_EQ(qvtest::readFile(file("outside/shadow")), "root:$y$secret:19000::::::\n");
            EXPECT_TRUE(std::filesystem::is_empty(file("outside/conf.d")));
        }
        // Her link as the repository's path, to root's repository: it is
        // neither restored from nor changed.
        std::filesystem::remove_all(file("cust/repo"));
        ASSERT_EQ(symlink(file("store/repo").c_str(), file("cust/repo").c_str()), 0);
        ASSERT_EQ(lchown(file("cust/repo").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
        for (const char* kind : {"restore", "delete"}) {
            SCOPED_TRACE(kind);
            refused(tool, kind, storage(tool, file("cust/repo")),
                    "others than root can change '" + file("cust") + "'",
                    std::string(kind) == "restore" ? file("cust") : std::string());
        }
        EXPECT_EQ(sums(file("store/repo")), rootRepo);
        std::filesystem::remove(file("cust/repo"));
    }
    Channels::Restic::resetVersionCheck();
}

// Root's links in root's directories (an absolute one to the sites, a
// relative one between two of root's directories) lead root's backups as
// they always did.
TEST_F(RootStoragePeer, ABackupThroughLinksOnlyRootCanChangeIsStored) {
    for (const char* d : {"base", "base/srv", "base/srv/www", "base/etc2"})
        std::filesystem::create_directory(file(d));
    std::ofstream(file("base/srv/www/index.html")) << "www\n";
    std::ofstream(file("base/etc2/conf")) << "conf\n";
    ASSERT_EQ(symlink(file("base/srv/www").c_str(), file("base/www").c_str()), 0);
    ASSERT_EQ(symlink("etc2", file("base/etcl").c_str()), 0);
    for (const char* tool : {"tar", "borg", "restic"}) {
        SCOPED_TRACE(tool);
        if (!have(tool)) continue;
        // tar's store is the tools' account's own.
        const std::string repo = file(std::string(tool) == "tar" ? "tarstore" : "store/repo");
        std::filesystem::remove_all(repo);
        if (std::string(tool) != "tar") {
            ASSERT_TRUE(operate(maker(tool), "init", storage(tool, repo))) << channel->getError();
        } else {
            std::filesystem::create_directory(repo);
            ASSERT_EQ(chown(repo.c_str(), getpwnam("daemon")->pw_uid, 0), 0);
        }
        EXPECT_TRUE(operate(maker(tool), "backup", storage(tool, repo), file("base"),
                            {"www/index.html", "etcl/conf"}))
            << channel->getError();
    }
    EXPECT_NE(qvtest::readFile(file("tarstore/daily.tar.filelist")).find("etcl/conf"), std::string::npos);
    Channels::Restic::resetVersionCheck();
}

// Her write lease on her own file: root's backups of her tree with every
// tool go on at once (restic would wait 45 s for the lease), store the rest
// and name the file.
TEST_F(RootStoragePeer, HerLeaseLeavesOnlyHerFileOutOfRootsBackup) {
    for (const char* tool : {"tar", "borg", "restic"}) {
        SCOPED_TRACE(tool);
        if (have(tool)) leasedBackup(tool);
    }
    Channels::Restic::resetVersionCheck();
}

// Her sparse file of 2 GiB of holes (beyond her budget), beside a file
// with a small hole and a plain one: root's restic and borg leave out only
// the big one and name it with her leased file, in one sorted list.
TEST_F(RootStoragePeer, HerSparseFileIsLeftOutOfRootsBackup) {
    for (const char* tool : {"borg", "restic"}) {
        SCOPED_TRACE(tool);
        if (have(tool)) leasedBackup(tool, true);
    }
    Channels::Restic::resetVersionCheck();
}

// Her holes spread over more files than are named one by one: her
// directory holding them is left out whole, her other files and root's
// directory above stay.
TEST_F(RootStoragePeer, HerDirectoryOfSparseFilesIsLeftOutOfRootsBackup) {
    for (const char* tool : {"borg", "restic"}) {
        SCOPED_TRACE(tool);
        if (!have(tool)) continue;
        std::filesystem::remove_all(file("cust/site"));
        std::filesystem::remove_all(file("store/repo"));
        std::filesystem::create_directories(file("cust/site/junk"));
        std::ofstream(file("cust/site/a")) << "alpha\n";
        // Holes only, beyond what her largest files named one by one cover.
        for (size_t i = 0; i < SparseFiles::maxPerOwner + 100; ++i) {
            const std::string junk = file("cust/site/junk/f" + std::to_string(i));
            std::ofstream(junk).close();
            std::filesystem::resize_file(junk, uintmax_t(16) << 20);
        }
        struct stat st {};
        ASSERT_EQ(stat(file("cust/site/junk/f0").c_str(), &st), 0);
        ASSERT_EQ(st.st_blocks, 0) << "the test's file system keeps no holes";
        backuptest::runCommand("chown -R nobody " + file("cust/site/a") + " " + file("cust/site/junk"));
        ASSERT_TRUE(operate(maker(tool), "init", storage(tool, file("store/repo")))) << channel->getError();
        ASSERT_TRUE(operate(maker(tool), "backup", storage(tool, file("store/repo")), file("cust"), {"site"}))
            << channel->getError();
        EXPECT_EQ(channel->getNotStored(), "site/junk (sparse files beyond the account's share: not stored)");
        const std::string listing = stored(tool);
        EXPECT_NE(listing.find("site/a\n"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("junk"), std::string::npos) << listing.substr(0, 2000);
    }
    Channels::Restic::resetVersionCheck();
}

// Her holed files in one subdirectory of her home, beside root's and another
// account's files there: only that subdirectory is left out. A job of that
// subdirectory alone stores nothing and still succeeds, naming it.
TEST_F(RootStoragePeer, HerHolesInOneSubdirectoryCostOnlyHerOwnFiles) {
    for (const char* tool : {"borg", "restic"}) {
        SCOPED_TRACE(tool);
        if (!have(tool)) continue;
        std::filesystem::remove_all(file("cust/home"));
        std::filesystem::remove_all(file("store/repo"));
        std::filesystem::create_directories(file("cust/home/site/cache"));
        std::ofstream(file("cust/home/site/index.php")) << "site\n";
        std::ofstream(file("cust/home/roots")) << "root's\n";
        std::ofstream(file("cust/home/his")) << "his\n";
        for (size_t i = 0; i < SparseFiles::maxPerOwner + 100; ++i) {
            const std::string junk = file("cust/home/site/cache/f" + std::to_string(i));
            std::ofstream(junk).close();
            std::filesystem::resize_file(junk, uintmax_t(16) << 20);
        }
        backuptest::runCommand("chown -R nobody " + file("cust/home") + " && chown root " +
                               file("cust/home/roots") + " && chown daemon " + file("cust/home/his"));
        ASSERT_TRUE(operate(maker(tool), "init", storage(tool, file("store/repo")))) << channel->getError();
        ASSERT_TRUE(operate(maker(tool), "backup", storage(tool, file("store/repo")), file("cust"), {"home"}))
            << channel->getError();
        EXPECT_EQ(channel->getNotStored(),
                  "home/site/cache (sparse files beyond the account's share: not stored)");
        const std::string listing = stored(tool);
        for (const char* kept : {"home/roots\n", "home/his\n", "home/site/index.php\n"})
            EXPECT_NE(listing.find(kept), std::string::npos) << kept << "\n" << listing.substr(0, 2000);
        EXPECT_EQ(listing.find("cache/f"), std::string::npos) << listing.substr(0, 2000);
        // All it was to store is left out.
        json again = storage(tool, file("store/repo"));
        again["name"] = "again";
        EXPECT_TRUE(operate(maker(tool), "backup", again, file("cust"), {"home/site/cache"}))
            << channel->getError();
        EXPECT_EQ(channel->getNotStored(),
                  "home/site/cache (sparse files beyond the account's share: not stored)");
    }
    Channels::Restic::resetVersionCheck();
}

// Her leases taken by a process that forked and ended (its child keeps the
// leased files open and ignores the kernel's signal): the table names a
// process that holds nothing. Taken before root's restic backup looks, the
// files are left out by their device and inode; taken once it has looked,
// the watch ends each lease through the child. Either way the backup ends
// at once (the kernel's break would take 45 s a file) and names them.
FILE* goneHolder = nullptr;
std::string goneGo;

TEST_F(RootStoragePeer, HerLeasesWhoseTakerHasGoneHoldNoRootResticBackup) {
    if (!have("restic")) return;
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "taken after the look" : "taken before the look");
        std::filesystem::remove_all(file("cust/site"));
        std::filesystem::remove_all(file("store/repo"));
        std::filesystem::remove(file("done"));
        goneGo = file(late ? "go" : "go-now");
        std::filesystem::remove(file("go"));
        std::ofstream(file("go-now")).close();
        std::filesystem::create_directory(file("cust/site"));
        std::ofstream(file("cust/site/a")) << "alpha\n";
        for (const char* name : {"l1", "l2", "l3"})
            std::ofstream(file(std::string("cust/site/") + name)) << name;
        backuptest::runCommand("chown -R nobody " + file("cust/site"));
        ASSERT_TRUE(operate(maker("restic"), "init", storage("restic", file("store/repo"))))
            << channel->getError();
        // Leases the files, forks, and ends; the child says "ready" and
        // keeps them until done appears.
        goneHolder =
            popen(("runuser -u nobody -- /usr/bin/python3 -c 'import fcntl, os, signal, sys, time\n"
                   "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
                   "end = time.monotonic() + 120\n"
                   "while not os.path.exists(sys.argv[1]) and time.monotonic() < end: time.sleep(0.02)\n"
                   "fds = [os.open(p, os.O_RDONLY) for p in sys.argv[3:]]\n"
                   "for fd in fds: fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
                   "if os.fork() != 0: os._exit(0)\n"
                   "time.sleep(0.3)\n"
                   "print(\"ready\", flush=True)\n"
                   "while not os.path.exists(sys.argv[2]) and time.monotonic() < end: time.sleep(0.05)\n' " +
                   goneGo + " " + file("done") + " " + file("cust/site/l1") + " " + file("cust/site/l2") +
                   " " + file("cust/site/l3"))
                      .c_str(),
                  "r");
        ASSERT_NE(goneHolder, nullptr);
        auto ready = [] {
            std::ofstream(goneGo, std::ios::app).close();
            char line[64] = {};
            ASSERT_NE(fgets(line, sizeof line, goneHolder), nullptr);
            ASSERT_EQ(std::string(line), "ready\n");
        };
        if (late)
            LeaseBreakWatch::_made = ready;
        else
            ready();
        const auto start = std::chrono::steady_clock::now();
        const bool ok =
            operate(maker("restic"), "backup", storage("restic", file("store/repo")), file("cust"), {"site"});
        const auto took = std::chrono::steady_clock::now() - start;
        LeaseBreakWatch::_made = nullptr;
        std::ofstream(file("done")).close();
        pclose(goneHolder);
        ASSERT_TRUE(ok) << channel->getError();
        EXPECT_LT(took, std::chrono::seconds(40));
        const std::string why = late ? " (held by another process: stored as it was on disk)"
                                     : " (held by another process: not stored)";
        EXPECT_EQ(channel->getNotStored(), "site/l1" + why + "\nsite/l2" + why + "\nsite/l3" + why);
        const std::string listing = stored("restic");
        EXPECT_NE(listing.find("site/a\n"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("site/l1\n") != std::string::npos, late) << listing;
    }
    Channels::Restic::resetVersionCheck();
}

// Her file made sparse once root's walk has looked (grown to 4 GiB of holes
// just before the tool starts, her budget lowered to 16 MiB): the tool's
// read of it is ended within a tenth of a second or so, the rest is stored,
// and the file is named.
std::string grownFile;

TEST_F(RootStoragePeer, HerFileGrownSparseAfterTheLookIsNotReadWhole) {
    const uint64_t budget = GrowthWatch::holeBudget;
    GrowthWatch::holeBudget = 16 << 20;
    grownFile = file("cust/site/grown");
    for (const char* tool : {"borg", "restic"}) {
        SCOPED_TRACE(tool);
        if (!have(tool)) continue;
        std::filesystem::remove_all(file("cust/site"));
        std::filesystem::remove_all(file("store/repo"));
        std::filesystem::create_directory(file("cust/site"));
        std::ofstream(file("cust/site/a")) << "alpha\n";
        std::ofstream(grownFile) << "start";
        backuptest::runCommand("chown -R nobody " + file("cust/site"));
        ASSERT_TRUE(operate(maker(tool), "init", storage(tool, file("store/repo")))) << channel->getError();
        GrowthWatch::_made = [] { std::filesystem::resize_file(grownFile, uintmax_t(4) << 30); };
        const bool ok =
            operate(maker(tool), "backup", storage(tool, file("store/repo")), file("cust"), {"site"});
        GrowthWatch::_made = nullptr;
        ASSERT_TRUE(ok) << channel->getError();
        EXPECT_EQ(channel->getNotStored(), "site/grown (sparse: grew while stored: stored in part)");
        const std::string sizes =
            tool == std::string("restic")
                ? backuptest::runCommand("RESTIC_PASSWORD=repo-pass restic --no-cache -r " +
                                         file("store/repo") + " ls -l latest /site/grown")
                : backuptest::runCommand("BORG_PASSPHRASE=repo-pass BORG_BASE_DIR=" + file("cache") +
                                         "/list borg list --format '{size}{NL}' " + file("store/repo") +
                                         "::daily site/grown");
        EXPECT_EQ(sizes.find("4294967296"), std::string::npos) << sizes;
        EXPECT_NE(stored(tool).find("site/a\n"), std::string::npos);
    }
    GrowthWatch::holeBudget = budget;
    Channels::Restic::resetVersionCheck();
}

// Root's backup of a base that holds two accounts' trees (hers, nobody's;
// his, www-data's), named as the job's two paths, under each thing she can
// make in hers: his tree is stored whole and what was left out of hers is
// named. Where the tool decides (its open of a leased file: borg and tar
// open without blocking, restic waits), a row per tool. Her leases are
// taken, once root's walk has looked, on files whose descriptors she then
// leaves in a socket's queue: no process holds them to end the lease
// through, and the kernel would hold restic 45 s a file.
FILE* queueHolder = nullptr;
std::string queueGo;

TEST_F(RootStoragePeer, HerTreeCostsOnlyHerPartOfRootsBackupOfTheirBase) {
    const auto stallTime = StallWatch::stallTime;
    StallWatch::stallTime = std::chrono::seconds(2);
    const std::string home = file("home");
    // A chain 2,060 deep with 101 siblings at the walk's last level.
    auto deep = [&] {
        int at = open((home + "/her").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(at, 0);
        for (size_t depth = 1; depth < 2060; ++depth) {
            if (depth == SparseFiles::maxDepth)
                for (int i = 0; i < 101; ++i) {
                    const std::string sibling = "s" + std::to_string(i);
                    ASSERT_EQ(mkdirat(at, sibling.c_str(), 0755), 0);
                }
            ASSERT_EQ(mkdirat(at, "c", 0755), 0) << depth << ": " << strerror(errno);
            int next = openat(at, "c", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(at);
            ASSERT_GE(next, 0);
            at = next;
        }
        close(at);
    };
    // Holes over more of her directories than are named one by one, beside
    // root's file in her home.
    auto holes = [&] {
        std::ofstream(home + "/her/roots") << "root's\n";
        for (size_t i = 0; i < SparseFiles::maxPerOwner + 300; ++i) {
            const std::string d = home + "/her/d" + std::to_string(i);
            std::filesystem::create_directory(d);
            std::ofstream(d + "/f").close();
            std::filesystem::resize_file(d + "/f", uintmax_t(16) << 20);
        }
    };
    auto leases = [&] {
        for (const char* name : {"l1", "l2", "l3"}) std::ofstream(home + "/her/" + name) << name;
    };
    const std::string stalled = "her (the tool made no progress on her/l";
    // Her home holds root's file: her entries in it go, never her home.
    const std::string byEntry = "her/d";
    struct Row {
        const char* attack;
        const char* tool;
        std::function<void()> make;
        bool leased;
        // What is named: whole, or (ending in "/l") its start.
        std::string notStored;
    } rows[] = {
        {"deep chains", "tar", deep, false,
         "her (not looked at (beyond 100 subtrees not walked): not stored)"},
        {"deep chains", "borg", deep, false,
         "her (not looked at (beyond 100 subtrees not walked): not stored)"},
        {"deep chains", "restic", deep, false,
         "her (not looked at (beyond 100 subtrees not walked): not stored)"},
        {"holes over many directories", "tar", holes, false, byEntry},
        {"holes over many directories", "borg", holes, false, byEntry},
        {"holes over many directories", "restic", holes, false, byEntry},
        {"leases in a socket's queue", "tar", leases, true,
         "her/l1 (held by another process: not stored)\nher/l2 (held by another process: not stored)\n"
         "her/l3 (held by another process: not stored)"},
        {"leases in a socket's queue", "borg", leases, true,
         "her/l1 (held by another process: not stored)\nher/l2 (held by another process: not stored)\n"
         "her/l3 (held by another process: not stored)"},
        {"leases in a socket's queue", "restic", leases, true, stalled},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.attack) + ", " + row.tool);
        if (!have(row.tool)) continue;
        std::filesystem::remove_all(home);
        std::filesystem::remove_all(file("store/repo"));
        std::filesystem::remove_all(file("tarstore"));
        std::filesystem::remove(file("done"));
        std::filesystem::remove(file("go"));
        for (const char* d : {"", "/her", "/his", "/his/b"}) std::filesystem::create_directory(home + d);
        std::ofstream(home + "/his/a") << "his\n";
        std::ofstream(home + "/his/b/c") << "his too\n";
        std::ofstream(home + "/her/a") << "hers\n";
        row.make();
        backuptest::runCommand("chown -R nobody " + home + "/her && chown -R www-data " + home + "/his");
        if (std::filesystem::exists(home + "/her/roots")) {
            ASSERT_EQ(chown((home + "/her/roots").c_str(), 0, 0), 0);
        }
        const std::string repo = std::string(row.tool) == "tar" ? file("tarstore") : file("store/repo");
        if (std::string(row.tool) == "tar") {
            std::filesystem::create_directory(repo);
            ASSERT_EQ(chown(repo.c_str(), getpwnam("daemon")->pw_uid, 0), 0);
        } else {
            ASSERT_TRUE(operate(maker(row.tool), "init", storage(row.tool, repo))) << channel->getError();
        }
        if (row.leased) {
            // Leases the files, leaves their descriptors in a socket's
            // queue, closes its own, and says "ready".
            queueGo = file("go");
            queueHolder = popen(
                ("runuser -u nobody -- /usr/bin/python3 -c 'import fcntl, os, signal, socket, sys, time\n"
                 "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
                 "end = time.monotonic() + 120\n"
                 "while not os.path.exists(sys.argv[1]) and time.monotonic() < end: time.sleep(0.02)\n"
                 "a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                 "fds = [os.open(p, os.O_RDONLY) for p in sys.argv[3:]]\n"
                 "for fd in fds: fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
                 "socket.send_fds(a, [b\"x\"], fds)\n"
                 "for fd in fds: os.close(fd)\n"
                 "print(\"ready\", flush=True)\n"
                 "while not os.path.exists(sys.argv[2]) and time.monotonic() < end: time.sleep(0.05)\n' " +
                 queueGo + " " + file("done") + " " + home + "/her/l1 " + home + "/her/l2 " + home +
                 "/her/l3")
                    .c_str(),
                "r");
            ASSERT_NE(queueHolder, nullptr);
            // Once: a run tried again makes its watch anew.
            auto ready = [] {
                GrowthWatch::_made = nullptr;
                std::ofstream(queueGo).close();
                char line[64] = {};
                ASSERT_NE(fgets(line, sizeof line, queueHolder), nullptr);
                ASSERT_EQ(std::string(line), "ready\n");
            };
            // tar has no growth watch to wait for: her leases come first.
            if (std::string(row.tool) == "tar")
                ready();
            else
                GrowthWatch::_made = ready;
        }
        const auto start = std::chrono::steady_clock::now();
        const bool ok = operate(maker(row.tool), "backup", storage(row.tool, repo), home, {"her", "his"});
        const auto took = std::chrono::steady_clock::now() - start;
        GrowthWatch::_made = nullptr;
        if (queueHolder) {
            std::ofstream(file("done")).close();
            pclose(queueHolder);
            queueHolder = nullptr;
        }
        ASSERT_TRUE(ok) << channel->getError();
        const std::string& named = channel->getNotStored();
        if (row.notStored == stalled) {
            EXPECT_TRUE(named.starts_with(stalled) && named.ends_with(" for 2 s: not stored)") &&
                        named.find('\n') == std::string::npos)
                << named;
        } else if (row.notStored == byEntry) {
            // Her files and directories, until what remains of her holes is
            // within her share (1 GiB: 64 of her 16 MiB files).
            size_t lines = 0;
            for (const std::string& line : StringUtil::split<std::vector<std::string>>(named, "\n", true)) {
                EXPECT_TRUE(line.starts_with(byEntry)) << line;
                ++lines;
            }
            EXPECT_GE(lines + 64, SparseFiles::maxPerOwner + 300) << named.substr(0, 2000);
        } else {
            EXPECT_EQ(named, row.notStored);
        }
        // Not the kernel's 45 s a leased file.
        EXPECT_LT(took, std::chrono::seconds(40));
        const std::string listing = std::string(row.tool) == "tar"
                                        ? qvtest::readFile(file("tarstore/daily.tar.filelist"))
                                        : stored(row.tool);
        for (const char* kept : {"his/a", "his/b/c"})
            EXPECT_NE(listing.find(kept), std::string::npos) << kept << "\n" << listing.substr(0, 2000);
        if (row.notStored == byEntry) {
            EXPECT_NE(listing.find("her/roots"), std::string::npos) << listing.substr(0, 2000);
        }
    }
    StallWatch::stallTime = stallTime;
    Channels::Restic::resetVersionCheck();
}

// Her regular file swapped for a FIFO between restic's look (lstat) and its
// open, which has no O_NONBLOCK and so waits for a writer that never comes.
// The swap is made to land: the file lies in a FUSE file system of the
// test's own (its files hers) that holds restic's open of it, turns the file
// into a FIFO and answers ESTALE, so the kernel looks the name up again and
// restic waits in the FIFO's open. The stalled run is ended and run again
// without her entries; his tree is stored whole and hers named, long before
// the job's time-out.
TEST_F(RootStoragePeer, HerFileSwappedForAFifoAfterResticsLookHoldsOnlyHerPart) {
    NEEDS_STUCKFS();
    if (!have("restic")) return;
    const std::string home = file("home");
    for (const char* d : {"", "/her", "/her/d", "/his", "/his/b"})
        std::filesystem::create_directory(home + d);
    std::ofstream(home + "/his/a") << "his\n";
    std::ofstream(home + "/his/b/c") << "his too\n";
    std::ofstream(home + "/her/a") << "hers\n";
    backuptest::runCommand("chown -R nobody " + home + "/her && chown -R www-data " + home + "/his");
    StuckFs fs;
    if (!mountStuckFs(fs, "--swap", nobody.pw_uid, home + "/her/d", "swap")) {
        if (HasFailure()) return;
        GTEST_SKIP() << "cannot mount a FUSE file system here";
    }
    ASSERT_TRUE(operate(maker("restic"), "init", storage("restic", file("store/repo"))))
        << channel->getError();
    const auto stallTime = StallWatch::stallTime;
    StallWatch::stallTime = std::chrono::seconds(2);
    const auto start = std::chrono::steady_clock::now();
    const bool ok =
        operate(maker("restic"), "backup", storage("restic", file("store/repo")), home, {"her", "his"});
    const auto took = std::chrono::steady_clock::now() - start;
    StallWatch::stallTime = stallTime;
    // restic's open landed: the file is a FIFO now.
    struct stat st {};
    ASSERT_EQ(lstat((home + "/her/d/swap").c_str(), &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "restic never opened her file";
    ASSERT_TRUE(ok) << channel->getError();
    EXPECT_EQ(channel->getNotStored(), "her (the tool made no progress on her/d/swap for 2 s: not stored)");
    EXPECT_LT(took, std::chrono::seconds(60));
    const std::string listing = stored("restic");
    for (const char* kept : {"/his/a", "/his/b/c"})
        EXPECT_NE(listing.find(kept), std::string::npos) << kept << "\n" << listing;
    EXPECT_EQ(listing.find("/her/"), std::string::npos) << listing;
    // A restic her file system held goes with it: the loop reaps it.
    runUntil([] { return false; }, 1.0);
    Channels::Restic::resetVersionCheck();
}

// Her files that never answer (her FUSE file systems, hers by owner; for
// restic also her files leased once root's walk has looked, the leases'
// descriptors left in a socket's queue) where no tree of hers holds them: her directory below a home the job
// names (root's paths name directories inside the homes, so no part is made), her directories in root's 1777
// directory, her directory in HIS group-shared one. The first stall costs her all her entries at once: one
// more run, whatever the number of her directories; his entries beside
// hers are stored, nothing of root's or his is named, and the job succeeds.
TEST_F(RootStoragePeer, HerStalledFilesAnywhereCostOnlyHerEntriesOnce) {
    NEEDS_STUCKFS();
    const std::string base = file("base");
    const auto stallTime = StallWatch::stallTime;
    StallWatch::stallTime = std::chrono::seconds(2);
    const std::vector<std::string> hers = {"bk1/site/mnt", "bk2/site/team/mnt", "tmp/d0/mnt", "tmp/d1/mnt",
                                           "tmp/d2/mnt"};
    struct Row {
        const char* tool;
        bool leases;  // her files leased, else her file systems
    } rows[] = {{"restic", false}, {"borg", false}, {"tar", false}, {"restic", true}};
    for (const Row& row : rows) {
        const char* tool = row.tool;
        SCOPED_TRACE(std::string(tool) + (row.leases ? ", leases" : ", file systems"));
        if (!have(tool)) continue;
        std::filesystem::remove(file("done"));
        std::filesystem::remove(file("go"));
        std::filesystem::remove_all(base);
        std::filesystem::remove_all(file("store/repo"));
        std::filesystem::remove_all(file("tarstore"));
        for (const char* d : {"", "/bk1", "/bk2", "/tmp"}) std::filesystem::create_directory(base + d);
        for (const std::string& d : hers)
            std::filesystem::create_directories(base + "/" + (row.leases ? d.substr(0, d.size() - 4) : d));
        // Leased: her file in each place (in his team directory, her file
        // itself).
        std::string leased;
        for (const std::string& d : hers) {
            if (!row.leases) break;
            const std::string l = base + "/" + d.substr(0, d.size() - 3) + "l";
            std::ofstream(l) << "hers\n";
            leased += " " + l;
        }
        std::ofstream(base + "/bk1/site/index") << "hers\n";
        std::ofstream(base + "/bk2/site/a") << "his\n";
        std::ofstream(base + "/bk2/site/team/t") << "his too\n";
        std::ofstream(base + "/tmp/his") << "his in tmp\n";
        std::ofstream(base + "/tmp/roots") << "root's in tmp\n";
        ASSERT_EQ(chmod((base + "/tmp").c_str(), 01777), 0);
        backuptest::runCommand("chown -R www-data " + base + "/bk2 " + base + "/tmp/his && chown -R nobody " +
                               base + "/bk1 " + base + "/tmp/d0 " + base + "/tmp/d1 " + base + "/tmp/d2 " +
                               base + (row.leases ? "/bk2/site/team/l" : "/bk2/site/team/mnt"));
        ASSERT_EQ(chmod((base + "/bk2/site/team").c_str(), 02775), 0);
        std::vector<std::unique_ptr<StuckFs>> mounts;
        for (const std::string& d : hers) {
            if (row.leases) break;
            mounts.push_back(std::make_unique<StuckFs>());
            if (!mountStuckFs(*mounts.back(), nullptr, nobody.pw_uid, base + "/" + d, "stuck")) {
                if (HasFailure()) return;
                GTEST_SKIP() << "cannot mount a FUSE file system here";
            }
        }
        const bool tar = std::string(tool) == "tar";
        const std::string repo = tar ? file("tarstore") : file("store/repo");
        if (tar) {
            std::filesystem::create_directory(repo);
            ASSERT_EQ(chown(repo.c_str(), getpwnam("daemon")->pw_uid, 0), 0);
        } else {
            ASSERT_TRUE(operate(maker(tool), "init", storage(tool, repo))) << channel->getError();
        }
        if (row.leases) {
            // Leases the files once the walk has looked, leaves their
            // descriptors in a socket's queue, closes its own.
            queueGo = file("go");
            queueHolder = popen(
                ("runuser -u nobody -- /usr/bin/python3 -c 'import fcntl, os, signal, socket, sys, time\n"
                 "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
                 "end = time.monotonic() + 120\n"
                 "while not os.path.exists(sys.argv[1]) and time.monotonic() < end: time.sleep(0.02)\n"
                 "a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                 "fds = [os.open(p, os.O_RDONLY) for p in sys.argv[3:]]\n"
                 "for fd in fds: fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
                 "socket.send_fds(a, [b\"x\"], fds)\n"
                 "for fd in fds: os.close(fd)\n"
                 "print(\"ready\", flush=True)\n"
                 "while not os.path.exists(sys.argv[2]) and time.monotonic() < end: time.sleep(0.05)\n' " +
                 queueGo + " " + file("done") + leased)
                    .c_str(),
                "r");
            ASSERT_NE(queueHolder, nullptr);
            GrowthWatch::_made = [] {
                GrowthWatch::_made = nullptr;
                std::ofstream(queueGo).close();
                char line[64] = {};
                ASSERT_NE(fgets(line, sizeof line, queueHolder), nullptr);
                ASSERT_EQ(std::string(line), "ready\n");
            };
        }
        const auto start = std::chrono::steady_clock::now();
        const bool ok =
            operate(maker(tool), "backup", storage(tool, repo), base, {"bk1/site", "bk2/site", "tmp"});
        const auto took = std::chrono::steady_clock::now() - start;
        GrowthWatch::_made = nullptr;
        if (queueHolder) {
            std::ofstream(file("done")).close();
            pclose(queueHolder);
            queueHolder = nullptr;
        }
        ASSERT_TRUE(ok) << channel->getError();
        // Her entries, each named for the one stall that cost her them.
        const std::vector<std::string> lines =
            StringUtil::split<std::vector<std::string>>(channel->getNotStored(), "\n", true);
        std::set<std::string> named, why;
        for (const std::string& line : lines) {
            const size_t at = line.find(" (");
            ASSERT_NE(at, std::string::npos) << line;
            named.insert(line.substr(0, at));
            why.insert(line.substr(at));
        }
        const std::string team = row.leases ? "bk2/site/team/l" : "bk2/site/team/mnt";
        EXPECT_EQ(named, (std::set<std::string>{"bk1/site", team, "tmp/d0", "tmp/d1", "tmp/d2"}))
            << channel->getNotStored();
        ASSERT_EQ(why.size(), 1u) << channel->getNotStored();
        EXPECT_TRUE(
            why.begin()->starts_with(" (the tool made no progress on ") &&
            why.begin()->ends_with(std::string(row.leases ? "/l" : "/stuck") + " for 2 s: not stored)"))
            << *why.begin();
        EXPECT_LT(took, std::chrono::seconds(90));
        const std::string listing =
            tar ? qvtest::readFile(file("tarstore/daily.tar.filelist")) : stored(tool);
        for (const char* kept : {"bk2/site/a", "bk2/site/team/t", "tmp/his", "tmp/roots"})
            EXPECT_NE(listing.find(kept), std::string::npos) << kept << "\n" << listing.substr(0, 2000);
        for (const char* gone : {"bk1/site/index", "/mnt/stuck", "tmp/d0", "team/l"})
            EXPECT_EQ(listing.find(gone), std::string::npos) << gone << "\n" << listing.substr(0, 2000);
        runUntil([] { return false; }, 1.0);
    }
    StallWatch::stallTime = stallTime;
    Channels::Restic::resetVersionCheck();
}

// Her holed files in root's directory, more than the walk names one by one:
// the rest are read in part, and named as what they are, not as grown.
TEST_F(RootStoragePeer, HerHolesPastTheWalksBoundsAreNotSaidToHaveGrown) {
    if (!have("restic")) return;
    const uint64_t budget = GrowthWatch::holeBudget;
    GrowthWatch::holeBudget = 16 << 20;
    std::filesystem::create_directories(file("base/r"));
    for (size_t i = 0; i < SparseFiles::maxPerOwner + 100; ++i) {
        const std::string f = file("base/r/f" + std::to_string(i));
        std::ofstream(f).close();
        std::filesystem::resize_file(f, uintmax_t(16) << 20);
        ASSERT_EQ(chown(f.c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    }
    ASSERT_TRUE(operate(maker("restic"), "init", storage("restic", file("store/repo"))))
        << channel->getError();
    const bool ok =
        operate(maker("restic"), "backup", storage("restic", file("store/repo")), file("base"), {"r"});
    GrowthWatch::holeBudget = budget;
    ASSERT_TRUE(ok) << channel->getError();
    const std::string& named = channel->getNotStored();
    EXPECT_EQ(named.find("grew while stored"), std::string::npos) << named.substr(0, 2000);
    EXPECT_NE(named.find(" (sparse files beyond the account's share: stored in part)"), std::string::npos)
        << named.substr(0, 2000);
    Channels::Restic::resetVersionCheck();
}

std::string RootStoragePeer::stored(const std::string& tool) {
    if (tool == "restic")
        return backuptest::runCommand("RESTIC_PASSWORD=repo-pass restic --no-cache -r " + file("store/repo") +
                                      " ls latest");
    return backuptest::runCommand("BORG_PASSPHRASE=repo-pass BORG_BASE_DIR=" + file("cache") +
                                  "/list borg list --format '{path}{NL}' " + file("store/repo") + "::daily");
}

// Her write lease, taken once the leases there have been looked at and
// before restic starts: restic's open of her file waits for it, and the
// backup still ends at once (the kernel's break would take 45 s) with her
// file stored as it was on disk and named. Her holder ignores the kernel's
// signal: only the watch can have ended the lease.
FILE* lateHolder = nullptr;
std::string lateGo;

TEST_F(RootStoragePeer, HerLeaseTakenAfterTheLookHoldsNoRootResticBackup) {
    if (!have("restic")) return;
    std::filesystem::create_directory(file("cust/site"));
    std::ofstream(file("cust/site/a")) << "alpha\n";
    std::ofstream(file("cust/site/leased")) << "held\n";
    backuptest::runCommand("chown -R nobody " + file("cust/site"));
    lateGo = file("go");
    lateHolder = popen(("runuser -u nobody -- /usr/bin/python3 -c 'import fcntl, os, signal, sys, time\n"
                        "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
                        "end = time.monotonic() + 120\n"
                        "while not os.path.exists(sys.argv[2]) and time.monotonic() < end: time.sleep(0.02)\n"
                        "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                        "fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
                        "print(\"ready\", flush=True)\n"
                        "while not os.path.exists(sys.argv[3]) and time.monotonic() < end: time.sleep(0.05)\n"
                        "print(\"lease\", fcntl.fcntl(fd, fcntl.F_GETLEASE), flush=True)\n' " +
                        file("cust/site/leased") + " " + lateGo + " " + file("done"))
                           .c_str(),
                       "r");
    ASSERT_NE(lateHolder, nullptr);
    ASSERT_TRUE(operate(maker("restic"), "init", storage("restic", file("store/repo"))))
        << channel->getError();
    LeaseBreakWatch::_made = [] {
        std::ofstream(lateGo).close();
        char line[64] = {};
        ASSERT_NE(fgets(line, sizeof line, lateHolder), nullptr);
        ASSERT_EQ(std::string(line), "ready\n");
    };
    const auto start = std::chrono::steady_clock::now();
    const bool ok =
        operate(maker("restic"), "backup", storage("restic", file("store/repo")), file("cust"), {"site"});
    const auto took = std::chrono::steady_clock::now() - start;
    LeaseBreakWatch::_made = nullptr;
    std::ofstream(file("done")).close();
    char line[64] = {};
    const bool answered = fgets(line, sizeof line, lateHolder) != nullptr;
    pclose(lateHolder);
    ASSERT_TRUE(ok) << channel->getError();
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(channel->getNotStored(), "site/leased (held by another process: stored as it was on disk)");
    // She still ran, without her lease.
    EXPECT_TRUE(answered);
    EXPECT_EQ(std::string(line), "lease 2\n");
    for (const char* name : {"a", "leased"})
        EXPECT_EQ(backuptest::runCommand("cd / && RESTIC_PASSWORD=repo-pass restic -r " + file("store/repo") +
                                         " dump latest /site/" + name + " 2>&1"),
                  std::string(name) == "a" ? "alpha\n" : "held\n");
    Channels::Restic::resetVersionCheck();
}

void RootStoragePeer::leasedBackup(const std::string& tool, bool sparse) {
    std::filesystem::remove_all(file("cust/site"));
    std::filesystem::remove_all(file("tarstore"));
    std::filesystem::remove_all(file("store/repo"));
    std::filesystem::remove(file("done"));
    std::filesystem::create_directory(file("cust/site"));
    std::ofstream(file("cust/site/a")) << "alpha\n";
    std::ofstream(file("cust/site/leased")) << "held\n";
    const std::string big = "cust/site/big [*] file";
    if (sparse) {
        // Holes only: free on this file system.
        std::ofstream(file("cust/site/small")) << "data";
        std::filesystem::resize_file(file("cust/site/small"), 1024 * 1024 + 4096);
        std::ofstream(file(big)).close();
        std::filesystem::resize_file(file(big), uintmax_t(2) << 30);
        struct stat st {};
        ASSERT_EQ(stat(file(big).c_str(), &st), 0);
        ASSERT_EQ(st.st_blocks, 0) << "the test's file system keeps no holes";
    }
    backuptest::runCommand("chown -R nobody " + file("cust/site"));
    std::filesystem::create_directory(file("tarstore"));
    ASSERT_EQ(chown(file("tarstore").c_str(), getpwnam("daemon")->pw_uid, 0), 0);
    // The lease holder, as her: it says "ready" once it holds the lease.
    FILE* holder =
        popen(("runuser -u nobody -- /usr/bin/python3 -c 'import fcntl, os, sys, time\n"
               "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
               "fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
               "print(\"ready\", flush=True)\n"
               "end = time.monotonic() + 120\n"
               "while not os.path.exists(sys.argv[2]) and time.monotonic() < end: time.sleep(0.05)\n' " +
               file("cust/site/leased") + " " + file("done"))
                  .c_str(),
              "r");
    ASSERT_NE(holder, nullptr);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, holder), nullptr);
    ASSERT_EQ(std::string(line), "ready\n");
    const std::string repo = tool == "tar" ? file("tarstore") : file("store/repo");
    if (tool != "tar") {
        EXPECT_TRUE(operate(maker(tool), "init", storage(tool, repo))) << channel->getError();
    }
    const bool ok = operate(maker(tool), "backup", storage(tool, repo), file("cust"), {"site"});
    std::ofstream(file("done")).close();
    pclose(holder);
    ASSERT_TRUE(ok) << channel->getError();
    EXPECT_EQ(channel->getNotStored(), std::string(sparse ? "site/big [*] file (sparse: not stored)\n" : "") +
                                           "site/leased (held by another process: not stored)");
    if (sparse) {
        const std::string listing = stored(tool);
        for (const char* kept : {"site/a\n", "site/small\n"})
            EXPECT_NE(listing.find(kept), std::string::npos);
        EXPECT_EQ(listing.find("big [*] file"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("leased"), std::string::npos) << listing;
    }
    if (tool == "tar") {
        const std::string listing = qvtest::readFile(file("tarstore/daily.tar.filelist"));
        EXPECT_NE(listing.find("site/a"), std::string::npos) << listing;
    }
}

// Her file beyond 4,096 bytes of path: restic cannot read it (exit 3), the
// rest is stored, and the job names what was not read.
TEST_F(RootStoragePeer, ResticsUnreadFilesAreNamed) {
    if (!have("restic")) return;
    std::filesystem::create_directory(file("cust/site"));
    std::ofstream(file("cust/site/a")) << "alpha\n";
    // Built step by step from descriptors: no path of it is ever that long.
    int at = open(file("cust/site").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    std::string deep = file("cust/site");
    std::string unread;
    for (int i = 0; i < 20; ++i) {
        const std::string name(250, char('a' + i));
        ASSERT_EQ(mkdirat(at, name.c_str(), 0755), 0);
        int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(at);
        ASSERT_GE(next, 0);
        at = next;
        deep += "/" + name;
        // restic names the first directory whose path it cannot look up.
        if (unread.empty() && deep.size() >= 4096) unread = deep.substr(file("cust").size() + 1);
    }
    int f = openat(at, "her file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "x", 1), 1);
    close(f);
    close(at);
    ASSERT_TRUE(operate(maker("restic"), "init", storage("restic", file("store/repo"))))
        << channel->getError();
    ASSERT_TRUE(
        operate(maker("restic"), "backup", storage("restic", file("store/repo")), file("cust"), {"site"}))
        << channel->getError();
    EXPECT_EQ(channel->getNotStored(), unread + " (could not be read: not stored)");
    const std::string listing = stored("restic");
    EXPECT_NE(listing.find("site/a\n"), std::string::npos) << listing.substr(0, 2000);
    EXPECT_EQ(listing.find("her file"), std::string::npos);
    Channels::Restic::resetVersionCheck();
}

// Root's link out of the base (www -> <root's>/srv/www, as with base /var):
// followed and stored by every tool where only root can change it and the
// ways to it and to its target; her link, or root's link whose target lies
// in her directory, is refused. /run holds the test's tree: the way from "/"
// must be root's alone, which /tmp is not.
TEST_F(RootStoragePeer, RootsOwnLinkOutOfTheBaseIsFollowedAndOthersAreRefused) {
    const qvtest::TempDir tree("/run");
    const std::string& top = tree.path();
    for (const char* d : {"/base", "/srv", "/srv/www", "/srv/www/cust", "/her", "/her/www"})
        std::filesystem::create_directory(top + d);
    std::ofstream(top + "/srv/www/index.html") << "www\n";
    std::ofstream(top + "/srv/www/cust/page") << "page\n";
    std::ofstream(top + "/her/www/index.html") << "her-content\n";
    ASSERT_EQ(chown((top + "/srv/www/cust").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    ASSERT_EQ(chown((top + "/her").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    ASSERT_EQ(symlink((top + "/srv/www").c_str(), (top + "/base/www").c_str()), 0);
    ASSERT_EQ(symlink((top + "/srv/www").c_str(), (top + "/base/herlink").c_str()), 0);
    ASSERT_EQ(lchown((top + "/base/herlink").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    ASSERT_EQ(symlink((top + "/her/www").c_str(), (top + "/base/inhers").c_str()), 0);
    struct Row {
        const char* path;
        const char* refusal;  // empty: stored
    } rows[] = {
        {"www/index.html", ""},
        {"www/cust/page", ""},
        {"herlink/index.html", "runs through the link 'herlink'"},
        {"inhers/index.html", "which leads out of the backup directory, where '"},
    };
    for (const char* tool : {"tar", "borg", "restic"}) {
        SCOPED_TRACE(tool);
        if (!have(tool)) continue;
        const std::string repo = file(std::string(tool) == "tar" ? "tarstore" : "store/repo");
        for (const Row& row : rows) {
            SCOPED_TRACE(row.path);
            std::filesystem::remove_all(repo);
            if (std::string(tool) != "tar") {
                ASSERT_TRUE(operate(maker(tool), "init", storage(tool, repo))) << channel->getError();
            } else {
                std::filesystem::create_directory(repo);
                ASSERT_EQ(chown(repo.c_str(), getpwnam("daemon")->pw_uid, 0), 0);
            }
            std::string error;
            bool ok = false;
            try {
                ok = operate(maker(tool), "backup", storage(tool, repo), top + "/base", {row.path});
                error = channel->getError();
            } catch (const std::exception& e) {
                error = e.what();
            }
            if (*row.refusal == 0) {
                EXPECT_TRUE(ok) << error;
                const std::string listing = std::string(tool) == "tar"
                                                ? qvtest::readFile(file("tarstore/daily.tar.filelist"))
                                                : stored(tool);
                EXPECT_NE(listing.find(row.path), std::string::npos) << listing;
            } else {
                EXPECT_FALSE(ok);
                EXPECT_NE(error.find(row.refusal), std::string::npos) << error;
                EXPECT_EQ(error.find("her-content"), std::string::npos) << error;
            }
        }
    }
    Channels::Restic::resetVersionCheck();
}

// Her own tar job (daemon) names another customer's store (nobody's): the
// archive there is neither restored nor deleted, and nothing is written.
TEST_F(RootStoragePeer, ACustomersTarJobReachesNoOtherCustomersStore) {
    if (!have("tar")) return;
    struct passwd her = *getpwnam("daemon");
    for (const char* d : {"other", "her"}) std::filesystem::create_directory(file(d));
    chmod(file("other").c_str(), 0700);
    ASSERT_EQ(system(("tar -cf " + file("other/daily.tar") + " -C " + file("src") + " index.php").c_str()),
              0);
    backuptest::runCommand("chown -R nobody " + file("other"));
    ASSERT_EQ(chown(file("her").c_str(), her.pw_uid, her.pw_gid), 0);
    const std::string before = sums(file("other"));
    json target = storage("tar", file("other"), "daemon");
    target["name"] = "daily.tar";
    refused("tar", "restore", target, "Permission denied", file("her"));
    EXPECT_TRUE(std::filesystem::is_empty(file("her")));
    refused("tar", "delete", target, "Permission denied");
    target["name"] = "daily";
    refused("tar", "backup", target, "Permission denied");
    EXPECT_EQ(sums(file("other")), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file("other")), {}), 1);
}

// Her own FUSE file system in her home, whose file (hers) answers a byte at
// a time (tar takes a byte-sized read for the file's end), or never (a tool
// ended in that read goes only once it answers; tar opens without waiting,
// but a read waits): root's backup of {her, his, roots} ends the run once
// her share of the job's time is spent, or the tool made no progress, goes
// on without her entries and stores his tree whole, naming hers. Without
// the share the trickle would hold the job until its time-out. The same
// trickle from a file of root's own is counted against root's tree: the
// file alone is left out and named, the rest stored.
TEST_F(RootStoragePeer, ASlowFileCostsOnlyItsOwnersShareOfRootsBackup) {
    NEEDS_STUCKFS();
    const auto stallTime = StallWatch::stallTime;
    const auto maxShare = StallWatch::maxShare;
    StallWatch::stallTime = std::chrono::seconds(2);
    // Past the stall's time: a read that never answers is named as such.
    StallWatch::maxShare = std::chrono::seconds(4);
    const std::string home = file("home");
    struct Row {
        const char* tool;
        bool slow;
        bool roots;  // the file system's files are root's
        std::string notStored;
    } rows[] = {
        {"restic", true, false,
         "her (the tool read her/mnt/slow too slowly: the tree's share of the job's time (4 s) is spent: "
         "not stored)"},
        {"borg", true, false,
         "her (the tool read her/mnt/slow too slowly: the tree's share of the job's time (4 s) is spent: "
         "not stored)"},
        {"restic", false, false, "her (the tool made no progress on her/mnt/stuck for 2 s: not stored)"},
        {"borg", false, false, "her (the tool made no progress on her/mnt/stuck for 2 s: not stored)"},
        {"tar", false, false, "her (the tool made no progress on her/mnt/stuck for 2 s: not stored)"},
        {"restic", true, true,
         "roots/mnt/slow (the tool read it too slowly: the tree's share of the job's time (4 s) is spent: "
         "not stored)"},
        {"borg", true, true,
         "roots/mnt/slow (the tool read it too slowly: the tree's share of the job's time (4 s) is spent: "
         "not stored)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tool);
        if (!have(row.tool)) continue;
        std::filesystem::remove_all(home);
        std::filesystem::remove_all(file("store/repo"));
        std::filesystem::remove_all(file("tarstore"));
        for (const char* d : {"", "/her", "/her/mnt", "/his", "/his/b", "/roots", "/roots/mnt"})
            std::filesystem::create_directory(home + d);
        std::ofstream(home + "/his/a") << "his\n";
        std::ofstream(home + "/his/b/c") << "his too\n";
        std::ofstream(home + "/her/a") << "hers\n";
        std::ofstream(home + "/roots/a") << "root's\n";
        backuptest::runCommand("chown -R nobody " + home + "/her && chown -R www-data " + home + "/his");
        StuckFs fs;
        if (!mountStuckFs(fs, row.slow ? "--slow" : nullptr, row.roots ? 0 : nobody.pw_uid,
                          home + (row.roots ? "/roots/mnt" : "/her/mnt"), row.slow ? "slow" : "stuck")) {
            if (HasFailure()) return;
            GTEST_SKIP() << "cannot mount a FUSE file system here";
        }
        const std::string repo = std::string(row.tool) == "tar" ? file("tarstore") : file("store/repo");
        if (std::string(row.tool) == "tar") {
            std::filesystem::create_directory(repo);
            ASSERT_EQ(chown(repo.c_str(), getpwnam("daemon")->pw_uid, 0), 0);
        } else {
            ASSERT_TRUE(operate(maker(row.tool), "init", storage(row.tool, repo))) << channel->getError();
        }
        const auto start = std::chrono::steady_clock::now();
        const bool ok =
            operate(maker(row.tool), "backup", storage(row.tool, repo), home, {"her", "his", "roots"});
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(ok) << channel->getError();
        EXPECT_EQ(channel->getNotStored(), row.notStored);
        // Her 65,536 bytes at 50 a second would take 22 minutes.
        EXPECT_LT(took, std::chrono::seconds(120));
        const std::string listing = std::string(row.tool) == "tar"
                                        ? qvtest::readFile(file("tarstore/daily.tar.filelist"))
                                        : stored(row.tool);
        for (const char* kept : {"his/a", "his/b/c", "roots/a"})
            EXPECT_NE(listing.find(kept), std::string::npos) << kept << "\n" << listing.substr(0, 2000);
        EXPECT_EQ(listing.find(row.roots ? "roots/mnt/slow" : "her/mnt"), std::string::npos)
            << listing.substr(0, 2000);
        if (row.roots) {
            EXPECT_NE(listing.find("her/a"), std::string::npos) << listing.substr(0, 2000);
        }
    }
    // A tool her file system held goes with it: the loop reaps it.
    runUntil([] { return false; }, 1.0);
    StallWatch::stallTime = stallTime;
    StallWatch::maxShare = maxShare;
    Channels::Restic::resetVersionCheck();
}

// Her own FUSE file systems, mounted as her through the set-uid helper with
// allow_other, answer nothing at all, not even a look at their root: one on
// a directory in her home, one on a file of hers in a root-owned 1777
// directory of the base. Root's backups of {her, his, shared} with each
// tool never look at them (a look would hold the job for good: a request
// her daemon took holds the caller past SIGKILL), store his tree and the
// rest of hers whole, and name each mount point; a root restore writes
// nothing into them.
TEST_F(RootStoragePeer, FileSystemsSheMountedAreLeftOutAndNamedByEveryTool) {
#ifndef QVTEST_STUCKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    // Her daemon's program, where she can run it whatever the checkout's
    // place.
    const std::string program = herProgram("stuckfs", QVTEST_STUCKFS);

    const std::string home = file("home");
    for (const char* d : {"", "/her", "/her/mnt", "/his", "/his/b", "/shared"})
        std::filesystem::create_directory(home + d);
    std::ofstream(home + "/his/a") << "his\n";
    std::ofstream(home + "/his/b/c") << "his too\n";
    std::ofstream(home + "/her/a") << "hers\n";
    std::ofstream(home + "/her/mnt/x") << "under her mount\n";
    std::ofstream(home + "/shared/roots") << "root's\n";
    std::ofstream(home + "/shared/hers") << "her file, mounted on\n";
    backuptest::runCommand("chown -R nobody " + home + "/her " + home + "/shared/hers && chown -R www-data " +
                           home + "/his");
    chmod((home + "/shared").c_str(), 01777);
    // Before her mounts: a root archive that holds her/mnt/x, to restore
    // over her mount later.
    const std::string tarStore = tarStoreOfTheToolsAccount();
    json before = storage("tar", tarStore, "root");
    before["name"] = "before";
    ASSERT_TRUE(operate(maker("tar"), "backup", before, home, {"her"})) << channel->getError();

    const uid_t her = nobody.pw_uid;
    const gid_t herGroup = nobody.pw_gid;
    HerFs daemons[2];
    const std::string mountPoints[2] = {home + "/her/mnt", home + "/shared/hers"};
    for (int i = 0; i < 2; ++i) {
        if (!mountHers(daemons[i], program, "--deaf", mountPoints[i], her, herGroup)) {
            std::string seen;
            const MountOwners table = MountOwners::read();
            for (const MountOwners::Mount& m : table.mounts())
                if (m.type.starts_with("fuse")) seen += m.point + " " + m.superOptions + "\n";
            FAIL() << "her file systems did not come up:\n" << seen;
        }
    }
    const std::string uidText = std::to_string(her);
    const std::string named = "her/mnt (a file system mounted by uid " + uidText + ": not stored)\n" +
                              "shared/hers (a file system mounted by uid " + uidText + ": not stored)";
    for (const char* tool : {"restic", "borg", "tar"}) {
        SCOPED_TRACE(tool);
        if (!have(tool)) continue;
        const bool tar = std::string(tool) == "tar";
        const std::string repo = tar ? tarStore : file("store/repo");
        std::filesystem::remove_all(file("store/repo"));
        if (!tar) {
            ASSERT_TRUE(operate(maker(tool), "init", storage(tool, repo))) << channel->getError();
        }
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(operate(maker(tool), "backup", storage(tool, repo), home, {"her", "his", "shared"}))
            << channel->getError();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_EQ(channel->getNotStored(), named);
        const std::string listing = tar ? qvtest::readFile(tarStore + "/daily.tar.filelist") : stored(tool);
        for (const char* kept : {"his/a", "his/b/c", "her/a", "shared/roots"})
            EXPECT_NE(listing.find(kept), std::string::npos) << kept << "\n" << listing.substr(0, 2000);
        for (const char* left : {"her/mnt", "shared/hers"})
            EXPECT_EQ(listing.find(left), std::string::npos) << left << "\n" << listing.substr(0, 2000);

        // Into her file system: refused before anything looks at it.
        json from = storage(tool, repo);
        if (tar) from["name"] = "daily.tar";
        EXPECT_FALSE(operate(maker(tool), "restore", from, home + "/her/mnt"));
        EXPECT_NE(channel->getError().find("Refused the restore target (" + home +
                                           "/her/mnt): it lies in a file system mounted by uid " + uidText),
                  std::string::npos)
            << channel->getError();
    }
    // An archive that holds her/mnt/x, restored into her home: nothing
    // lands on her mount, and the restore says why.
    before["name"] = "before.tar";
    EXPECT_FALSE(operate(maker("tar"), "restore", before, home));
    EXPECT_NE(channel->getError().find("'her/mnt': it would land in a file system mounted by uid " + uidText),
              std::string::npos)
        << channel->getError();
#endif
}

// Where the job waits for her mount (a seam of the pin's): written when it
// gets there, read to let it go on. Once per run; a tool's child shares
// this memory until its program starts.
int toolReady[2] = {-1, -1};
int toolGo[2] = {-1, -1};
std::atomic<bool> toolHeld{false};
void holdToolForLateMount() {
    if (toolHeld.exchange(true)) return;
    char byte = 1;
    if (write(toolReady[1], &byte, 1) != 1) return;
    while (read(toolGo[0], &byte, 1) < 0 && errno == EINTR) {
    }
}
// Where she takes her mount away again once the tool's view is made, before
// the job looks at what that view holds; her daemon goes on serving it.
std::string lateMountPoint;
bool unmountedOnceCopied = false;
void unmountOnceCopied() {
    if (!lateMountPoint.empty()) unmountedOnceCopied = umount2(lateMountPoint.c_str(), MNT_DETACH) == 0;
}

// Her file system, one that answers at once, mounted below root's base
// after the checks, on a host whose mounts share what is mounted in them
// (systemd's default). Mounted when root's tool has started (held after its
// mounts are set up, before its program runs): no tool reads it, and the
// directory it covers is stored as the tool found it. Mounted just before
// the tool's view of the base is made: it is left out and named, also when
// she unmounts it again right after the view is made, so that the host's
// table no longer lists it. The rest is stored either way.
TEST_F(RootStoragePeer, AFileSystemSheMountsOnceTheToolStartsIsNeverRead) {
#ifndef QVTEST_QUICKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    const std::string program = herProgram("quickfs", QVTEST_QUICKFS);

    const std::string home = file("home");
    for (const char* d : {"", "/her", "/her/late", "/his"}) std::filesystem::create_directory(home + d);
    std::ofstream(home + "/his/a") << "his\n";
    std::ofstream(home + "/her/a") << "hers\n";
    std::ofstream(home + "/her/late/under") << "where she mounts later\n";
    backuptest::runCommand("chown -R nobody " + home + "/her && chown -R www-data " + home + "/his");
    // The base is a mount that shares what is mounted in it with its copies.
    ASSERT_EQ(mount(home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, home.c_str(), nullptr, MS_SHARED, nullptr), 0) << strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmountHome{home};

    const std::string tarStore = tarStoreOfTheToolsAccount();
    const uid_t her = nobody.pw_uid;
    const gid_t herGroup = nobody.pw_gid;
    const std::string named =
        "her/late (a file system mounted by uid " + std::to_string(her) + ": not stored)";
    // What root asks of her file system, as it tells.
    const std::string rootLog = file("rootlog");
    std::string logSetting = "QUICKFS_ROOT_LOG=" + rootLog;
    char* const daemonEnv[] = {logSetting.data(), nullptr};
    enum When { ToolStarted, BeforeView, GoneOnceViewed, OverTheBase, OverTheBaseOnceListed };
    for (const When when : {ToolStarted, BeforeView, GoneOnceViewed, OverTheBase, OverTheBaseOnceListed})
        for (const char* tool : {"restic", "borg", "tar"}) {
            const bool started = when == ToolStarted;
            const bool overBase = when == OverTheBase || when == OverTheBaseOnceListed;
            // The view is refused before any tool's program runs, the same
            // way for each.
            if (overBase && std::string(tool) != "tar") continue;
            SCOPED_TRACE(std::string(tool) + (started ? ", the tool started"
                                              : when == BeforeView ? ", before the tool's view"
                                              : when == GoneOnceViewed ? ", gone once the view is made"
                                              : when == OverTheBase
                                                  ? ", over the base, her home"
                                                  : ", over her home once the view is listed"));
            // Over her home, root's base there: nothing of it can be stored.
            const std::string mountPoint = home + (overBase ? "/her" : "/her/late");
            std::ofstream(rootLog, std::ios::trunc).flush();
            chmod(rootLog.c_str(), 0666);
            if (!have(tool)) continue;
            const bool tar = std::string(tool) == "tar";
            const std::string repo = tar ? tarStore : file("store/repo");
            std::filesystem::remove_all(file("store/repo"));
            for (const char* made : {"/daily.tar", "/daily.tar.filelist"})
                std::filesystem::remove(tarStore + made);
            if (!tar) {
                ASSERT_TRUE(operate(maker(tool), "init", storage(tool, repo))) << channel->getError();
            }
            ASSERT_EQ(pipe2(toolReady, O_CLOEXEC), 0);
            ASSERT_EQ(pipe2(toolGo, O_CLOEXEC), 0);
            toolHeld = false;
            HerFs lateFs;
            bool mounted = false;
            // Her mount, made while the job waits; it goes on either way.
            std::thread mounter([&] {
                struct pollfd ready {};
                ready.fd = toolReady[0];
                ready.events = POLLIN;
                // The job's children end meanwhile: a SIGCHLD must not pass
                // for the job's word.
                int polled;
                while ((polled = poll(&ready, 1, int(qvtest::kReadyWait * 4000))) < 0 && errno == EINTR) {
                }
                if (polled == 1)
                    mounted = mountHers(lateFs, program, nullptr, mountPoint, her, herGroup, daemonEnv);
                char byte = 1;
                EXPECT_EQ(write(toolGo[1], &byte, 1), 1);
            });
            (started ? MountPin::_toolReady
             : when == OverTheBaseOnceListed ? MountPin::_viewListed
                                             : MountPin::_copying) = &holdToolForLateMount;
            lateMountPoint = when == GoneOnceViewed ? mountPoint : std::string();
            unmountedOnceCopied = false;
            MountPin::_copied = &unmountOnceCopied;
            const bool ok =
                overBase ? operate(maker(tool), "backup", storage(tool, repo), home + "/her", {"a", "late"})
                         : operate(maker(tool), "backup", storage(tool, repo), home, {"her", "his"});
            MountPin::_toolReady = MountPin::_copying = MountPin::_copied = MountPin::_viewListed = nullptr;
            const std::string askedByRoot = qvtest::readFile(rootLog);
            mounter.join();
            for (int fd : {toolReady[0], toolReady[1], toolGo[0], toolGo[1]}) close(fd);
            // Her file system answers while the listing is read: it was there.
            const std::string inside = qvtest::readFile(mountPoint + "/inside");
            lateFs.stop();
            ASSERT_TRUE(toolHeld) << "the job was never held: " << channel->getError();
            ASSERT_TRUE(mounted) << "her file system did not come up";
            if (when == GoneOnceViewed)
                ASSERT_TRUE(unmountedOnceCopied) << "her mount was not taken away once the view was made";
            else
                EXPECT_EQ(inside, "on her late mount\n");
            // Whatever the outcome, root never asked her file system a thing.
            EXPECT_EQ(askedByRoot, "");
            if (overBase) {
                EXPECT_FALSE(ok);
                const std::string why = "covered by a file system mounted by uid " + std::to_string(her);
                EXPECT_NE(channel->getError().find(why), std::string::npos) << channel->getError();
                continue;
            }
            ASSERT_TRUE(ok) << channel->getError();
            EXPECT_EQ(channel->getNotStored(), started ? "" : named);
            const std::string listing =
                tar ? qvtest::readFile(tarStore + "/daily.tar.filelist") : stored(tool);
            for (const char* kept : {"his/a", "her/a"})
                EXPECT_NE(listing.find(kept), std::string::npos) << kept << "\n" << listing.substr(0, 2000);
            EXPECT_EQ(listing.find("inside"), std::string::npos) << listing.substr(0, 2000);
            EXPECT_EQ(listing.find("her/late/under") != std::string::npos, started)
                << listing.substr(0, 2000);
        }
#endif
}

// Her file system mounted over her home once root's walk has looked at it
// (a directory of hers in root's) and before it opens it: the walk places
// what it opens, so her daemon is asked nothing; her home is left out and
// named, and his is stored.
TEST_F(RootStoragePeer, HerMountOverHerHomeBetweenTheWalksLookAndOpenIsNeverAsked) {
#ifndef QVTEST_QUICKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    if (!have("tar")) return;
    const std::string home = file("home");
    for (const char* d : {"", "/her", "/his"}) std::filesystem::create_directory(home + d);
    std::ofstream(home + "/his/a") << "his\n";
    std::ofstream(home + "/her/a") << "hers\n";
    backuptest::runCommand("chown -R nobody " + home + "/her && chown -R www-data " + home + "/his");
    const std::string tarStore = tarStoreOfTheToolsAccount();

    std::string logSetting;
    const std::string rootLog = herDaemonLogsRoot(logSetting);
    LateFs fs;
    armLate(fs, herProgram("quickfs", QVTEST_QUICKFS), logSetting, home + "/her");
    const uid_t her = nobody.pw_uid;
    SparseFiles::partLooked = [](const std::string& rel) {
        if (rel == "home/her") mountLateNow();
    };
    const bool ok = operate(maker("tar"), "backup", storage("tar", tarStore), dir.path(), {"home"});
    SparseFiles::partLooked = nullptr;
    const std::string askedByRoot = qvtest::readFile(rootLog);
    fs.fs.stop();
    ASSERT_TRUE(fs.mounted) << "her file system did not come up";
    EXPECT_EQ(askedByRoot, "");
    ASSERT_TRUE(ok) << channel->getError();
    EXPECT_NE(channel->getNotStored().find("home/her (a file system mounted by uid " + std::to_string(her)),
              std::string::npos)
        << channel->getNotStored();
    const std::string listing = qvtest::readFile(tarStore + "/daily.tar.filelist");
    EXPECT_NE(listing.find("home/his/a"), std::string::npos) << listing.substr(0, 2000);
#endif
}

// Her process holds a lease on her file and a file open on her own FUSE
// mount; once root's tool waits on her lease, she mounts her file system over
// the directory that holds the leased file. The watch that ends her lease
// asks her file system nothing, neither of her open file nor on the way to
// the leased one, and the tool goes on at once.
TEST_F(RootStoragePeer, TheLeaseWatchAsksNothingOfFileSystemsSheMounted) {
#ifndef QVTEST_QUICKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    const std::string program = herProgram("quickfs", QVTEST_QUICKFS);
    const std::string site = file("site");
    for (const char* d : {"", "/d", "/m"}) std::filesystem::create_directory(site + d);
    const std::string leased = site + "/d/leased";
    std::ofstream(leased) << "hers\n";
    backuptest::runCommand("chown -R nobody " + site);
    const uid_t her = nobody.pw_uid;
    const gid_t herGroup = nobody.pw_gid;
    std::string logSetting;
    const std::string rootLog = herDaemonLogsRoot(logSetting);
    char* const env[] = {logSetting.data(), nullptr};
    // Nothing of hers is cached: any look of root's reaches her daemon.
    const char* noCache = "-oattr_timeout=0,entry_timeout=0,negative_timeout=0";
    HerFs opened, over;
    ASSERT_TRUE(mountHers(opened, program, noCache, site + "/m", her, herGroup, env))
        << "her file system did not come up";

    int ready[2], stop[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        close(stop[1]);
        signal(SIGIO, SIG_IGN);
        if (setgroups(0, nullptr) != 0 || setgid(herGroup) != 0 || setuid(her) != 0) _exit(1);
        // Her file on her mount first: root meets it before the leased one.
        const int inside = open((site + "/m/inside").c_str(), O_RDONLY);
        const int fd = open(leased.c_str(), O_RDONLY);
        if (inside < 0 || fd < 0 || inside > fd || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) _exit(2);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1) _exit(3);
        while (read(stop[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    struct Reap {
        pid_t pid;
        int stop;
        ~Reap() {
            close(stop);
            waitpid(pid, nullptr, 0);
        }
    } reapHolder{holder, stop[1]};
    char c = 0;
    const bool leaseTaken = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    ASSERT_TRUE(leaseTaken) << "her process took no lease";

    UniqueFd base(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(base.valid());
    LeaseBreakWatch watch(base.get(), 7);
    const pid_t tool = fork();
    ASSERT_GE(tool, 0);
    if (tool == 0) {
        syscall(SYS_close_range, 3, ~0U, 0);
        _exit(open(leased.c_str(), O_RDONLY) >= 0 ? 0 : 1);
    }
    // The tool waits on her lease: the kernel lists its break.
    struct stat st {};
    ASSERT_EQ(stat(leased.c_str(), &st), 0);
    char file[64];
    snprintf(file, sizeof file, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    const std::string waiter = " " + std::to_string(tool) + " ";
    // The lease's line, then the tool's among the lines of those that wait.
    auto breaking = [&] {
        std::istringstream locks(qvtest::readFile("/proc/locks"));
        bool lease = false;
        for (std::string line; std::getline(locks, line);) {
            const bool waits = line.find("->") != std::string::npos;
            if (!waits)
                lease = line.find("BREAKING") != std::string::npos && line.find(file) != std::string::npos;
            if (lease && waits && line.find("BREAKER") != std::string::npos &&
                line.find(waiter) != std::string::npos)
                return true;
        }
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(qvtest::kReadyWait);
    while (!breaking() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(breaking()) << "the tool never waited on her lease";
    ASSERT_TRUE(mountHers(over, program, noCache, site + "/d", her, herGroup, env))
        << "her file system did not come up";
    watch.start(tool);
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(tool, &status, WNOHANG) != tool && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (status == -1) {
        kill(tool, SIGKILL);
        waitpid(tool, nullptr, 0);
    }
    const std::vector<std::string> lines = watch.stop();
    const std::string askedByRoot = qvtest::readFile(rootLog);
    EXPECT_EQ(askedByRoot, "");
    // Far below the kernel's 45 s: the watch ended her lease.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("d/leased (held by another process: stored as it was on disk)"))
        << lines[0];
#endif
}

// Her own tar job whose store is a FUSE file system she mounted: the start,
// which hands an old store of the tools account over to her as root on the
// worker's loop thread, asks her file system nothing (one that never
// answers would hold every job of the worker), and the job is refused.
TEST_F(RootStoragePeer, HerTarJobsStartAsksNothingOfAStoreSheMounted) {
#ifndef QVTEST_QUICKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    if (!have("tar")) return;
    const std::string program = herProgram("quickfs", QVTEST_QUICKFS);
    const std::string store = file("cust/bk");
    std::filesystem::create_directory(store);
    ASSERT_EQ(chown(store.c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    std::string logSetting;
    const std::string rootLog = herDaemonLogsRoot(logSetting);
    char* const env[] = {logSetting.data(), nullptr};
    HerFs fs;
    ASSERT_TRUE(mountHers(fs, program, nullptr, store, nobody.pw_uid, nobody.pw_gid, env))
        << "her file system did not come up";
    refused("tar", "backup", storage("tar", store, "nobody"),
            "covered by a file system mounted by uid " + std::to_string(nobody.pw_uid));
    EXPECT_EQ(qvtest::readFile(rootLog), "");
#endif
}

// A tools' cache base below a shared sticky directory, where she made the
// next name first and mounted her file system on it: root's making of a
// tool's cache there asks her file system nothing, and is refused.
TEST_F(RootStoragePeer, ACacheBaseThroughHerMountIsRefusedUnasked) {
#ifndef QVTEST_QUICKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    const std::string program = herProgram("quickfs", QVTEST_QUICKFS);
    const std::string shared = file("shared");
    std::filesystem::create_directory(shared);
    chmod(shared.c_str(), 01777);
    const std::string hers = shared + "/qvcache";
    std::filesystem::create_directory(hers);
    ASSERT_EQ(chown(hers.c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    std::string logSetting;
    const std::string rootLog = herDaemonLogsRoot(logSetting);
    char* const env[] = {logSetting.data(), nullptr};
    HerFs fs;
    ASSERT_TRUE(mountHers(fs, program, nullptr, hers, nobody.pw_uid, nobody.pw_gid, env))
        << "her file system did not come up";
    std::string error;
    try {
        Channels::makeUserCacheDir(hers, 0, 0);
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_NE(error.find("'qvcache' is a file system mounted by uid " + std::to_string(nobody.pw_uid)),
              std::string::npos)
        << error;
    EXPECT_EQ(qvtest::readFile(rootLog), "");
#endif
}

// Her own borg job with a cache base that accounts share (sticky), where
// she made her numbered directory first and mounted her file system on
// it: root's look at that directory (on the worker's loop thread, where a
// daemon that never answers would hold every job) asks her file system
// nothing, and the job is refused.
TEST_F(RootStoragePeer, HerBorgCacheDirectoryThatSheMountedIsRefusedUnasked) {
#ifndef QVTEST_QUICKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    if (!have("borg")) return;
    const std::string program = herProgram("quickfs", QVTEST_QUICKFS);
    const std::string shared = file("shared");
    std::filesystem::create_directory(shared);
    chmod(shared.c_str(), 01777);
    const std::string uid = std::to_string(nobody.pw_uid);
    for (const std::string& d : {shared + "/" + uid, file("cust/run")}) {
        std::filesystem::create_directory(d);
        ASSERT_EQ(chown(d.c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    }
    std::string logSetting;
    const std::string rootLog = herDaemonLogsRoot(logSetting);
    char* const env[] = {logSetting.data(), nullptr};
    HerFs fs;
    ASSERT_TRUE(mountHers(fs, program, nullptr, shared + "/" + uid, nobody.pw_uid, nobody.pw_gid, env))
        << "her file system did not come up";
    const Make herBorg = [&](const std::string& statusName, Channels::Channel::FinishedCb report) {
        auto made = std::make_unique<Channels::Borg>(shared, 7, statusName, std::move(report));
        made->runDir = file("cust/run") + "/";
        return std::unique_ptr<Channels::Channel>(std::move(made));
    };
    std::string error;
    try {
        EXPECT_FALSE(operate(herBorg, "init", storage("borg", file("cust/repo"), nobody.pw_name)));
        error = channel->getError();
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_NE(error.find("'" + uid + "' is a file system mounted by uid " + uid), std::string::npos) << error;
    EXPECT_EQ(qvtest::readFile(rootLog), "");
#endif
}

// Her file system mounted over her home once root's checks have looked and
// before the tool's copy of the base's mounts is made: the pin's walk of
// the ways to the paths asks it nothing, and the tool is held off it.
TEST_F(RootStoragePeer, HerMountBetweenTheChecksAndThePinIsNotAskedByThePin) {
#ifndef QVTEST_QUICKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    if (!have("tar")) return;
    const std::string home = file("home");
    for (const char* d : {"", "/her", "/her/site", "/his"}) std::filesystem::create_directory(home + d);
    std::ofstream(home + "/his/a") << "his\n";
    std::ofstream(home + "/her/site/a") << "hers\n";
    backuptest::runCommand("chown -R nobody " + home + "/her && chown -R www-data " + home + "/his");
    const std::string tarStore = tarStoreOfTheToolsAccount();

    std::string logSetting;
    const std::string rootLog = herDaemonLogsRoot(logSetting);
    LateFs fs;
    armLate(fs, herProgram("quickfs", QVTEST_QUICKFS), logSetting, home + "/her");
    const uid_t her = nobody.pw_uid;
    MountPin::_copying = mountLateNow;
    const bool ok = operate(maker("tar"), "backup", storage("tar", tarStore), home, {"her/site", "his"});
    MountPin::_copying = nullptr;
    const std::string askedByRoot = qvtest::readFile(rootLog);
    fs.fs.stop();
    ASSERT_TRUE(fs.mounted) << "her file system did not come up";
    EXPECT_EQ(askedByRoot, "");
    ASSERT_TRUE(ok) << channel->getError();
    EXPECT_NE(channel->getNotStored().find("her (a file system mounted by uid " + std::to_string(her)),
              std::string::npos)
        << channel->getNotStored();
    const std::string listing = qvtest::readFile(tarStore + "/daily.tar.filelist");
    EXPECT_NE(listing.find("his/a"), std::string::npos) << listing.substr(0, 2000);
#endif
}

// Her own tar job whose archive is a file she mounted a file system on
// that never answers: the restore's open and the delete's look (both on
// the worker's loop thread, as her) ask it nothing and refuse the archive,
// rather than hold every job's loop on her daemon.
TEST_F(RootStoragePeer, HerTarArchiveSheMountedOnHoldsNoLoop) {
#ifndef QVTEST_STUCKFS
    NEEDS_STUCKFS();
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    if (!have("tar")) return;
    const std::string program = herProgram("stuckfs", QVTEST_STUCKFS);
    const std::string store = file("cust/bk"), dst = file("cust/dst");
    for (const std::string& d : {store, dst}) std::filesystem::create_directory(d);
    std::ofstream(store + "/daily.tar") << "hers\n";
    backuptest::runCommand("chown -R nobody " + file("cust"));
    for (const char* kind : {"restore", "delete"}) {
        SCOPED_TRACE(kind);
        HerFs fs;
        ASSERT_TRUE(mountHers(fs, program, "--deaf", store + "/daily.tar", nobody.pw_uid, nobody.pw_gid))
            << "her file system did not come up";
        json archive = storage("tar", store, nobody.pw_name);
        archive["name"] = "daily.tar";
        std::string error;
        EXPECT_FALSE(heldUntilKilled(fs, [&] {
            try {
                EXPECT_FALSE(operate(maker("tar"), kind, archive, dst));
                error = channel->getError();
            } catch (const std::exception& e) {
                error = e.what();
            }
        })) << "the loop was held by her file system";
        EXPECT_NE(error.find("it is a file system mounted by uid " + std::to_string(nobody.pw_uid)),
                  std::string::npos)
            << error;
    }
#endif
}

// A partial archive of her ended tar job, removed as her from her store,
// which she has since covered with a file system that never answers: the
// removal (on the loop, or at the next worker's start) is not held there.
TEST_F(RootStoragePeer, HerPartialArchiveUnderHerMountIsNotWaitedFor) {
#ifndef QVTEST_STUCKFS
    NEEDS_STUCKFS();
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    const std::string program = herProgram("stuckfs", QVTEST_STUCKFS);
    const std::string store = file("cust/bk");
    std::filesystem::create_directory(store);
    std::ofstream(store + "/daily.tar") << "part\n";
    backuptest::runCommand("chown -R nobody " + store);
    struct stat made {};
    ASSERT_EQ(stat((store + "/daily.tar").c_str(), &made), 0);
    HerFs fs;
    ASSERT_TRUE(mountHers(fs, program, "--deaf", store, nobody.pw_uid, nobody.pw_gid))
        << "her file system did not come up";
    EXPECT_FALSE(heldUntilKilled(fs, [&] {
        JobRecords::removeOutput(
            {store, "daily.tar", nobody.pw_uid, nobody.pw_gid, uint64_t(made.st_dev), uint64_t(made.st_ino)});
    })) << "the removal was held by her file system";
    fs.stop();
    EXPECT_TRUE(std::filesystem::exists(store + "/daily.tar"));
#endif
}

// Her directory named as a worker's scratch directory in the shared
// temporary directory, with her file system mounted on it (which could
// claim to be root's 0700): the clean-up at a worker's start asks it
// nothing and leaves it alone.
TEST_F(RootStoragePeer, HerMountNamedAsAWorkersScratchDirectoryIsLeftUnasked) {
#ifndef QVTEST_QUICKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    const std::string program = herProgram("quickfs", QVTEST_QUICKFS);
    const std::string tmp = file("tmp"), hers = tmp + "/qvbackup.hers1";
    std::filesystem::create_directory(tmp);
    chmod(tmp.c_str(), 01777);
    std::filesystem::create_directory(hers);
    ASSERT_EQ(chown(hers.c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    std::string logSetting;
    const std::string rootLog = herDaemonLogsRoot(logSetting);
    char* const env[] = {logSetting.data(), nullptr};
    HerFs fs;
    ASSERT_TRUE(mountHers(fs, program, nullptr, hers, nobody.pw_uid, nobody.pw_gid, env))
        << "her file system did not come up";
    EXPECT_EQ(removeWorkerLeftovers(file("run") + "/", tmp, getpwnam("daemon")->pw_uid), 0u);
    EXPECT_EQ(qvtest::readFile(rootLog), "");
    fs.stop();
    EXPECT_TRUE(std::filesystem::is_directory(hers));
#endif
}

// An earlier worker's restore directory in her directory, whose name she
// took for a file system of hers: the new worker's clean-up (at its start)
// asks it nothing and leaves it alone.
TEST_F(RootStoragePeer, ALeftoverRestoreDirectorySheMountedOverIsLeftUnasked) {
#ifndef QVTEST_QUICKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    const std::string program = herProgram("quickfs", QVTEST_QUICKFS);
    const std::string her = file("cust/her"), name = ".qvbackup-restore.left";
    for (const std::string& d : {her, her + "/" + name}) std::filesystem::create_directory(d);
    struct stat made {};
    ASSERT_EQ(stat((her + "/" + name).c_str(), &made), 0);
    backuptest::runCommand("chown -R nobody " + her);
    std::string logSetting;
    const std::string rootLog = herDaemonLogsRoot(logSetting);
    char* const env[] = {logSetting.data(), nullptr};
    HerFs fs;
    ASSERT_TRUE(mountHers(fs, program, nullptr, her + "/" + name, nobody.pw_uid, nobody.pw_gid, env))
        << "her file system did not come up";
    EXPECT_TRUE(RestoreStaging::removeLeftover(her, name, made.st_dev, made.st_ino));
    EXPECT_EQ(qvtest::readFile(rootLog), "");
    fs.stop();
    EXPECT_TRUE(std::filesystem::is_directory(her + "/" + name));
#endif
}

// Root's backup names her site, which she made a link to her own file
// system: the look for paths that are not there (on the worker's loop
// thread, where a daemon that never answers would hold every job) asks her
// file system nothing; each tool stores his tree and her link as a link.
TEST_F(RootStoragePeer, APathSheLinkedToHerMountIsNotAskedWhetherItIsThere) {
#ifndef QVTEST_QUICKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    const std::string program = herProgram("quickfs", QVTEST_QUICKFS);
    const std::string home = file("home");
    for (const char* d : {"", "/her", "/her/mnt", "/his", "/his/site"})
        std::filesystem::create_directory(home + d);
    std::ofstream(home + "/his/site/a") << "his\n";
    std::filesystem::create_symlink("mnt", home + "/her/site");
    backuptest::runCommand("chown -R nobody " + home + "/her && chown -R www-data " + home + "/his");
    std::string logSetting;
    const std::string rootLog = herDaemonLogsRoot(logSetting);
    char* const env[] = {logSetting.data(), nullptr};
    HerFs fs;
    ASSERT_TRUE(mountHers(fs, program, nullptr, home + "/her/mnt", nobody.pw_uid, nobody.pw_gid, env))
        << "her file system did not come up";
    const std::string tarStore = tarStoreOfTheToolsAccount();
    for (const char* tool : {"restic", "borg", "tar"}) {
        SCOPED_TRACE(tool);
        if (!have(tool)) continue;
        const bool tar = std::string(tool) == "tar";
        const std::string repo = tar ? tarStore : file("store/repo");
        std::filesystem::remove_all(file("store/repo"));
        if (!tar) {
            ASSERT_TRUE(operate(maker(tool), "init", storage(tool, repo))) << channel->getError();
        }
        const bool ok = operate(maker(tool), "backup", storage(tool, repo), home, {"her/site", "his/site"});
        EXPECT_EQ(qvtest::readFile(rootLog), "");
        ASSERT_TRUE(ok) << channel->getError();
        const std::string listing = tar ? qvtest::readFile(tarStore + "/daily.tar.filelist") : stored(tool);
        for (const char* kept : {"his/site/a", "her/site"})
            EXPECT_NE(listing.find(kept), std::string::npos) << kept << "\n" << listing.substr(0, 2000);
        EXPECT_EQ(listing.find("inside"), std::string::npos) << listing.substr(0, 2000);
    }
#endif
}

// A file system that answers nothing and that the kernel does not list as a
// customer's (root's own FUSE mount here, standing for a network mount that
// stopped answering) holds the walk before root's backup in her tree: the
// watch on the checks runs them again without her tree, which is left out
// and named, and his tree is stored, instead of the job waiting for good.
// The stuck walk's thread counts in her share of check threads until the
// file system is gone: while her share is full, the next backup leaves her
// tree out at once rather than leave one more thread there.
TEST_F(RootStoragePeer, AWalkHeldInAFileSystemThatNeverAnswersCostsOnlyHerTree) {
#ifndef QVTEST_STUCKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    if (!have("restic")) return;
    const std::string home = file("home");
    for (const char* d : {"", "/her", "/her/mnt", "/his"}) std::filesystem::create_directory(home + d);
    std::ofstream(home + "/his/a") << "his\n";
    backuptest::runCommand("chown -R nobody " + home + "/her && chown -R www-data " + home + "/his");
    const std::string mnt = home + "/her/mnt";
    struct Daemon {
        pid_t pid;
        std::string at;
        ~Daemon() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            umount2(at.c_str(), MNT_DETACH);
        }
    } daemon{fork(), mnt};
    ASSERT_GE(daemon.pid, 0);
    if (daemon.pid == 0) {
        execl(QVTEST_STUCKFS, QVTEST_STUCKFS, "--deaf", "-f", mnt.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    auto mounted = [&] {
        const MountOwners table = MountOwners::read();
        for (const MountOwners::Mount& m : table.mounts())
            if (m.point == mnt) return true;
        return false;
    };
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(qvtest::kReadyWait);
    while (!mounted() && std::chrono::steady_clock::now() < deadline && kill(daemon.pid, 0) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(mounted()) << "the file system did not come up";
    struct Restore {
        ~Restore() {
            PreStart::stallTime = stallTime;
            PreStart::maxPerAccount = most;
        }
        std::chrono::milliseconds stallTime = PreStart::stallTime;
        size_t most = PreStart::maxPerAccount;
    } restore;
    PreStart::stallTime = std::chrono::seconds(2);
    const uid_t her = nobody.pw_uid;
    const size_t before = PreStart::running(her);
    const std::string repo = file("store/repo");
    ASSERT_TRUE(operate(maker("restic"), "init", storage("restic", repo))) << channel->getError();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(operate(maker("restic"), "backup", storage("restic", repo), home, {"her", "his"}))
        << channel->getError();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(channel->getNotStored(),
              "her (not looked at (the walk made no progress in it for 2 s): not stored)");
    const std::string listing = stored("restic");
    EXPECT_NE(listing.find("his/a"), std::string::npos) << listing.substr(0, 2000);
    EXPECT_EQ(listing.find("home/her"), std::string::npos) << listing.substr(0, 2000);
    EXPECT_EQ(PreStart::running(her), before + 1);

    // Her share full: her tree is left out without a walk held there.
    PreStart::maxPerAccount = before + 1;
    ASSERT_TRUE(operate(maker("restic"), "backup", storage("restic", repo), home, {"her", "his"}))
        << channel->getError();
    EXPECT_EQ(channel->getNotStored(), "her (not looked at (" + std::to_string(before + 1) +
                                           " checks held in files of uid " + std::to_string(her) +
                                           " still run): not stored)");
    EXPECT_EQ(PreStart::running(her), before + 1);

    kill(daemon.pid, SIGKILL);
    EXPECT_TRUE(runUntil([&] { return PreStart::running(her) == before; }, qvtest::kReadyWait));
#endif
}

// A mount she made through an fstab entry that lets users mount (mount(8)
// records "user=<her>" in libmount's utab): whatever its type, root's
// backups leave it out and name it as hers, as they do her FUSE mounts.
TEST_F(RootStoragePeer, AMountSheMadeThroughAUserFstabEntryIsLeftOutAndNamed) {
    if (access("/usr/bin/mount", X_OK) != 0) GTEST_SKIP() << "needs mount(8)";
    struct Back {
        int fd;
        ~Back() {
            EXPECT_EQ(setns(fd, CLONE_NEWNS), 0) << strerror(errno);
            close(fd);
        }
    } back{open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(back.fd, 0) << strerror(errno);
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    const std::string home = file("home");
    for (const char* d : {"", "/her", "/her/m", "/his"}) std::filesystem::create_directory(home + d);
    std::ofstream(home + "/his/a") << "his\n";
    std::ofstream(home + "/her/a") << "hers\n";
    backuptest::runCommand("chown -R nobody " + home + "/her && chown -R www-data " + home + "/his");
    // This namespace's own fstab and utab.
    std::ofstream(file("fstab")) << "qvtest " << home << "/her/m tmpfs user,noauto,size=1m 0 0\n";
    ASSERT_EQ(mount(file("fstab").c_str(), "/etc/fstab", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    std::filesystem::create_directories("/run/mount");
    ASSERT_EQ(mount("qvtest", "/run/mount", "tmpfs", 0, "size=64k,mode=0755"), 0) << strerror(errno);
    const std::string out =
        backuptest::runCommand("runuser -u nobody -- mount " + home + "/her/m 2>&1; echo rc=$?");
    ASSERT_NE(out.find("rc=0"), std::string::npos) << out;
    std::ofstream(home + "/her/m/inside") << "on her mount\n";
    const std::string named =
        "her/m (a file system mounted by uid " + std::to_string(nobody.pw_uid) + ": not stored)";
    for (const char* tool : {"restic", "borg", "tar"}) {
        SCOPED_TRACE(tool);
        if (!have(tool)) continue;
        const bool tar = std::string(tool) == "tar";
        const std::string repo = tar ? file("tarstore") : file("store/repo");
        std::filesystem::remove_all(repo);
        if (tar) {
            std::filesystem::create_directory(repo);
            ASSERT_EQ(chown(repo.c_str(), getpwnam("daemon")->pw_uid, 0), 0);
        } else {
            ASSERT_TRUE(operate(maker(tool), "init", storage(tool, repo))) << channel->getError();
        }
        ASSERT_TRUE(operate(maker(tool), "backup", storage(tool, repo), home, {"her", "his"}))
            << channel->getError();
        EXPECT_EQ(channel->getNotStored(), named);
        const std::string listing = tar ? qvtest::readFile(repo + "/daily.tar.filelist") : stored(tool);
        for (const char* kept : {"his/a", "her/a"})
            EXPECT_NE(listing.find(kept), std::string::npos) << kept << "\n" << listing.substr(0, 2000);
        EXPECT_EQ(listing.find("inside"), std::string::npos) << listing.substr(0, 2000);
    }
    umount2((home + "/her/m").c_str(), MNT_DETACH);
}

// Her file system over a directory on root's way to a job's directory: the
// walk places each step by its mount before looking at it, refuses hers by
// name, and asks it nothing (her daemon logs each request of root's), over
// the directory itself or one on the way.
TEST_F(RootStoragePeer, TheWalkToADirectoryHerFileSystemCoversAsksItNothing) {
#ifndef QVTEST_QUICKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    const std::string program = herProgram("quickfs", QVTEST_QUICKFS);
    const std::string home = file("home");
    for (const char* d : {"", "/her"}) std::filesystem::create_directory(home + d);
    backuptest::runCommand("chown -R nobody " + home + "/her");
    std::string logSetting;
    const std::string rootLog = herDaemonLogsRoot(logSetting);
    char* const daemonEnv[] = {logSetting.data(), nullptr};
    HerFs fs;
    ASSERT_TRUE(mountHers(fs, program, nullptr, home + "/her", nobody.pw_uid, nobody.pw_gid, daemonEnv))
        << "her file system did not come up";
    // Her daemon has answered nothing of root's yet: the kernel keeps no
    // attributes of her root to answer from.
    const std::string why =
        "'" + home + "/her' is covered by a file system mounted by uid " + std::to_string(nobody.pw_uid);
    for (const std::string& path : {home + "/her", home + "/her/deeper"}) {
        SCOPED_TRACE(path);
        try {
            TrustedDir::enter(path, 0);
            ADD_FAILURE() << "entered";
        } catch (const TrustedDir::Error& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
            EXPECT_EQ(e.error, EACCES);
        }
    }
    EXPECT_EQ(qvtest::readFile(rootLog), "");
#endif
}

// Her file system mounted over a directory of the landing after the move
// placed it and before it enters it: the move goes on through what it
// placed (the directory her mount now covers) and asks her file system
// nothing.
TEST_F(RootStoragePeer, ARootRestoresMoveAsksNothingOfAMountMadeAfterItPlacedTheEntry) {
#ifndef QVTEST_QUICKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    if (!have("tar")) return;
    const std::string program = herProgram("quickfs", QVTEST_QUICKFS);
    const std::string home = file("home");
    for (const char* d : {"", "/her", "/her/mnt"}) std::filesystem::create_directory(home + d);
    std::ofstream(home + "/her/mnt/x") << "restored\n";
    backuptest::runCommand("chown -R nobody " + home + "/her");
    const std::string tarStore = tarStoreOfTheToolsAccount();
    json archive = storage("tar", tarStore, "root");
    ASSERT_TRUE(operate(maker("tar"), "backup", archive, home, {"her"})) << channel->getError();
    std::filesystem::remove(home + "/her/mnt/x");

    std::string logSetting;
    const std::string rootLog = herDaemonLogsRoot(logSetting);
    LateFs fs;
    armLate(fs, program, logSetting, home + "/her/mnt");
    RestoreStaging::movePlaced = [](const std::string& shown) {
        if (shown == "her/mnt") mountLateNow();
    };
    archive["name"] = "daily.tar";
    const bool ok = operate(maker("tar"), "restore", archive, home);
    RestoreStaging::movePlaced = nullptr;
    ASSERT_TRUE(fs.mounted) << "her file system did not come up";
    EXPECT_EQ(qvtest::readFile(rootLog), "");
    EXPECT_EQ(qvtest::readFile(fs.point + "/inside"), "on her late mount\n");
    fs.fs.stop();
    EXPECT_TRUE(ok) << channel->getError();
    EXPECT_EQ(qvtest::readFile(fs.point + "/x"), "restored\n");
#endif
}

// Her restic restore into her tree, where a file system of root's that
// never answers lies below the target (mounted once restic has run; hers
// would be refused unasked): the look at the paths she asked for runs off
// the daemon's loop thread, which goes on answering meanwhile, and her
// restore fails within the check's bound with a reason.
TEST_F(RootStoragePeer, HerRestoresPathCheckHeldByAFileSystemThatNeverAnswersLeavesTheLoopFree) {
#ifndef QVTEST_STUCKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    if (!have("restic")) return;
    static std::string program;
    program = herProgram("stuckfs", QVTEST_STUCKFS);
    const std::string dst = file("cust/dst"), repo = file("cust/repo");
    const Make herRestic = herResticJobs();
    ASSERT_NO_FATAL_FAILURE(herRepoHoldingA(herRestic, {"mnt"}));
    const std::string user = nobody.pw_name;

    static std::string mountPoint;
    static HerFs* deaf = nullptr;
    static std::atomic<int> checks{0};
    static std::atomic<bool> mounted{false};
    HerFs fs;
    deaf = &fs;
    checks = 0;
    mounted = false;
    mountPoint = dst + "/mnt";
    // The second check thread is the one after restic's run.
    PreStart::testBefore = [] {
        if (++checks == 2) mounted = mountHers(*deaf, program, "--deaf", mountPoint, 0, 0);
    };
    const auto stallTime = PreStart::stallTime;
    PreStart::stallTime = std::chrono::seconds(2);
    std::atomic<int> ticksWhileHeld{0};
    WatcherPtr<EventWatcherTimer> tick(workerLoop->watchTimer(
        0.05, [&](int) { ticksWhileHeld += mounted ? 1 : 0; }, true));
    const size_t threadsBefore = threads();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = operate(herRestic, "restore", storage("restic", repo, user), dst, {"a", "mnt/x"});
    const auto took = std::chrono::steady_clock::now() - start;
    tick.reset();
    PreStart::testBefore = nullptr;
    PreStart::stallTime = stallTime;
    ASSERT_TRUE(mounted) << "her file system did not come up: " << channel->getError();
    EXPECT_FALSE(ok);
    EXPECT_NE(channel->getError().find("The check of the restored paths made no progress for 2 s"),
              std::string::npos)
        << channel->getError();
    EXPECT_LT(took, std::chrono::seconds(60));
    // About 40 in the 2 s the check is held; a loop held by it counts none.
    EXPECT_GE(ticksWhileHeld, 10);
    // What it could restore, it did.
    EXPECT_EQ(qvtest::readFile(dst + "/a"), "hers\n");
    fs.stop();
    EXPECT_TRUE(runUntil([&] { return threads() <= threadsBefore; }, qvtest::kReadyWait));
#endif
}

// Her restores, each held in its path check by a file system that never
// answers (root's, mounted where she asked a path restored; hers would be
// refused unasked): her held checks take at most her bound of threads, her
// job stopped while its check is held ends cleanly, her next restore is
// refused at once with a reason, another account's checks and root's still
// run, and her threads go once that file system does.
TEST_F(RootStoragePeer, HerHeldRestoreChecksTakeOnlyHerShareOfThreads) {
#ifndef QVTEST_STUCKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    if (!have("restic")) return;
    const std::string program = herProgram("stuckfs", QVTEST_STUCKFS);
    const std::string dst = file("cust/dst"), repo = file("cust/repo");
    const Make herRestic = herResticJobs();
    ASSERT_NO_FATAL_FAILURE(herRepoHoldingA(herRestic, {"mnt"}));
    const std::string user = nobody.pw_name;
    const uid_t her = nobody.pw_uid;

    HerFs fs;
    ASSERT_TRUE(mountHers(fs, program, "--deaf", dst + "/mnt", 0, 0)) << "the file system did not come up";
    struct Restore {
        ~Restore() {
            PreStart::stallTime = stallTime;
            PreStart::maxPerAccount = most;
        }
        std::chrono::milliseconds stallTime = PreStart::stallTime;
        size_t most = PreStart::maxPerAccount;
    } restore;
    PreStart::stallTime = std::chrono::seconds(1);
    PreStart::maxPerAccount = 2;
    const std::list<std::string> paths = {"a", "mnt/x"};
    const size_t before = PreStart::running(her);

    // One held to its job's end, one whose job is stopped while held.
    EXPECT_FALSE(operate(herRestic, "restore", storage("restic", repo, user), dst, paths));
    EXPECT_NE(channel->getError().find("The checks before the tool's start made no progress for 1 s"),
              std::string::npos)
        << channel->getError();
    EXPECT_EQ(PreStart::running(her), before + 1);
    start(herRestic, "restore", storage("restic", repo, user), dst, paths);
    ASSERT_TRUE(runUntil([&] { return PreStart::running(her) == before + 2; }, qvtest::kReadyWait))
        << channel->getError();
    channel.reset();
    runUntil([] { return false; }, 0.3);

    // Her bound is reached: refused at once, with a reason.
    const auto refusedFrom = std::chrono::steady_clock::now();
    EXPECT_FALSE(operate(herRestic, "restore", storage("restic", repo, user), dst, paths));
    EXPECT_LT(std::chrono::steady_clock::now() - refusedFrom, std::chrono::seconds(30));
    EXPECT_NE(channel->getError().find("did not start: 2 checks of files of uid " + std::to_string(her) +
                                       " still run"),
              std::string::npos)
        << channel->getError();
    EXPECT_EQ(PreStart::running(her), before + 2);

    // Another account's checks and root's start and end meanwhile.
    int answered = 0;
    std::vector<std::unique_ptr<PreStart>> others;
    for (std::optional<uint32_t> account :
         {std::optional<uint32_t>(getpwnam("daemon")->pw_uid), std::optional<uint32_t>()}) {
        others.push_back(std::make_unique<PreStart>(
            *workerLoop, std::vector<PreStartCheck>{[](PreStartResult&) {}},
            [&answered](PreStartResult found) {
                EXPECT_EQ(found.refusal, "");
                ++answered;
            },
            60.0, "His checks", account));
    }
    EXPECT_TRUE(runUntil([&] { return answered == 2; }, qvtest::kReadyWait));

    // Her file system gone: her held threads end, and so does her bound.
    fs.stop();
    EXPECT_TRUE(runUntil([&] { return PreStart::running(her) == before; }, qvtest::kReadyWait * 4));
    EXPECT_TRUE(operate(herRestic, "restore", storage("restic", repo, user), dst, {"a"}))
        << channel->getError();
    EXPECT_EQ(qvtest::readFile(dst + "/a"), "hers\n");
#endif
}

// Her file systems on the paths she asks restored: one that never answers,
// one that logs each request of root's, and one she mounts once restic has
// run. The looks before and after restic refuse each at once, naming it,
// ask none of them anything and leave no thread held.
TEST_F(RootStoragePeer, HerFileSystemsOnHerRestoresPathsAreRefusedUnasked) {
#if !defined(QVTEST_QUICKFS) || !defined(QVTEST_STUCKFS)
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    if (!have("restic")) return;
    const std::string quick = herProgram("quickfs", QVTEST_QUICKFS);
    const std::string stuck = herProgram("stuckfs", QVTEST_STUCKFS);
    const std::string dst = file("cust/dst"), repo = file("cust/repo");
    const Make herRestic = herResticJobs();
    ASSERT_NO_FATAL_FAILURE(herRepoHoldingA(herRestic, {"deaf", "quick", "late"}));
    const std::string user = nobody.pw_name;
    const uid_t her = nobody.pw_uid;

    std::string logSetting;
    const std::string rootLog = herDaemonLogsRoot(logSetting);
    char* const daemonEnv[] = {logSetting.data(), nullptr};
    HerFs deaf, quickFs;
    ASSERT_TRUE(mountHers(deaf, stuck, "--deaf", dst + "/deaf", her, nobody.pw_gid));
    ASSERT_TRUE(mountHers(quickFs, quick, nullptr, dst + "/quick", her, nobody.pw_gid, daemonEnv));
    const size_t before = PreStart::running(her);
    const std::string by = "': it would land in a file system mounted by uid " + std::to_string(her);
    // A look her deaf daemon held would end with the watch's text, its
    // thread left behind (short here, so that such a fault fails soon).
    struct Restore {
        ~Restore() { PreStart::stallTime = stallTime; }
        std::chrono::milliseconds stallTime = PreStart::stallTime;
    } restore;
    PreStart::stallTime = std::chrono::seconds(1);

    // Before restic: each step placed first, a pattern's fixed steps too.
    const struct {
        std::list<std::string> paths;
        const char* covered;
    } rows[] = {
        {{"a", "deaf/x"}, "deaf"}, {{"deaf"}, "deaf"},         {{"a", "./quick//inside"}, "quick"},
        {{"quick"}, "quick"},      {{"quick/*.txt"}, "quick"}, {{"deaf/sub/[ab]"}, "deaf"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.paths.back());
        EXPECT_FALSE(operate(herRestic, "restore", storage("restic", repo, user), dst, row.paths));
        EXPECT_NE(channel->getError().find("'" + std::string(row.covered) + by), std::string::npos)
            << channel->getError();
    }
    EXPECT_TRUE(runUntil([&] { return PreStart::running(her) == before; }, qvtest::kReadyWait));
    EXPECT_FALSE(std::filesystem::exists(dst + "/a"));

    // After restic: her file system mounted on a directory the first look
    // placed as a plain one.
    static std::atomic<int> checks{0};
    checks = 0;
    LateFs lateFs;
    armLate(lateFs, quick, logSetting, dst + "/late");
    PreStart::testBefore = [] {
        if (++checks == 2) mountLateNow();
    };
    const bool ok = operate(herRestic, "restore", storage("restic", repo, user), dst, {"a", "late/inside"});
    PreStart::testBefore = nullptr;
    ASSERT_TRUE(lateFs.mounted) << "her late file system did not come up: " << channel->getError();
    EXPECT_FALSE(ok);
    EXPECT_NE(channel->getError().find("'late" + by), std::string::npos) << channel->getError();
    EXPECT_EQ(qvtest::readFile(dst + "/a"), "hers\n");
    EXPECT_TRUE(runUntil([&] { return PreStart::running(her) == before; }, qvtest::kReadyWait));
    EXPECT_EQ(qvtest::readFile(rootLog), "");
#endif
}

// Her file systems in the shapes a walk meets them, each over a step of
// root's way to a job's directory: one stacked over another of hers, one
// whose daemon died (the kernel answers ENOTCONN for it), and one that never
// answers mounted on a file of hers where a directory is expected. Each is
// refused by name, at once, and asked nothing (her answering daemons log
// each request of root's).
TEST_F(RootStoragePeer, TheWalkRefusesHerStackedDeadAndFileMountsWithoutAskingThem) {
#if !defined(QVTEST_QUICKFS) || !defined(QVTEST_STUCKFS)
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    const std::string quick = herProgram("quickfs", QVTEST_QUICKFS),
                      stuck = herProgram("stuckfs", QVTEST_STUCKFS);
    const std::string home = file("home");
    for (const char* d : {"", "/her", "/her/stacked", "/her/dead"})
        std::filesystem::create_directory(home + d);
    std::ofstream(home + "/her/file") << "hers\n";
    backuptest::runCommand("chown -R nobody " + home + "/her");
    std::string logSetting;
    const std::string rootLog = herDaemonLogsRoot(logSetting);
    char* const daemonEnv[] = {logSetting.data(), nullptr};
    const uid_t her = nobody.pw_uid;
    const gid_t herGroup = nobody.pw_gid;
    // Her lower file system's root is hers, so she may mount over it.
    const std::string herOwn = "-ouid=" + std::to_string(her);
    HerFs lower, upper, dead, onFile;
    ASSERT_TRUE(mountHers(lower, quick, herOwn.c_str(), home + "/her/stacked", her, herGroup, daemonEnv));
    ASSERT_TRUE(mountHers(upper, quick, herOwn.c_str(), home + "/her/stacked", her, herGroup, daemonEnv));
    // mountHers saw the lower one listed already: wait for both.
    auto stacked = [&] {
        size_t n = 0;
        const MountOwners table = MountOwners::read();
        for (const MountOwners::Mount& m : table.mounts()) n += m.madeBy == her && m.point == upper.at;
        return n;
    };
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(qvtest::kReadyWait);
    while (stacked() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(stacked(), 2u) << "her upper file system did not come up";
    ASSERT_TRUE(mountHers(dead, quick, nullptr, home + "/her/dead", her, herGroup, daemonEnv));
    kill(dead.daemon, SIGKILL);
    waitpid(dead.daemon, nullptr, 0);
    dead.daemon = -1;
    ASSERT_TRUE(mountHers(onFile, stuck, "--deaf", home + "/her/file", her, herGroup));
    ASSERT_EQ(qvtest::readFile(rootLog), "");

    const struct {
        std::string covered, path;
    } shapes[] = {
        {home + "/her/stacked", home + "/her/stacked"},
        {home + "/her/stacked", home + "/her/stacked/inside/deeper"},
        {home + "/her/dead", home + "/her/dead/deeper"},
        {home + "/her/file", home + "/her/file"},
        {home + "/her/file", home + "/her/file/deeper"},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.path);
        // A walk that asked her deaf file system would never come back.
        auto walked = std::async(std::launch::async, [path = shape.path]() -> std::string {
            try {
                TrustedDir::enter(path, 0);
                return "entered";
            } catch (const TrustedDir::Error& e) {
                return std::to_string(e.error) + " " + e.what();
            }
        });
        if (walked.wait_for(std::chrono::duration<double>(qvtest::kReadyWait)) != std::future_status::ready) {
            // Her daemons gone, the walk comes back (ENOTCONN) and the test ends.
            for (HerFs* fs : {&onFile, &upper, &lower}) fs->stop();
            walked.wait();
            FAIL() << "the walk is held by her file system";
        }
        const std::string got = walked.get();
        EXPECT_TRUE(got.starts_with(std::to_string(EACCES) + " ")) << got;
        EXPECT_NE(got.find("'" + shape.covered + "' is covered by a file system mounted by uid " +
                           std::to_string(her)),
                  std::string::npos)
            << got;
    }
    EXPECT_EQ(qvtest::readFile(rootLog), "");
#endif
}

// A directory root makes on the way to a path through her tree (a cache or
// tar store to be): she moves it away at once and mounts her file system
// under a directory of her own by that name. Root goes no further than the
// name and her daemon is asked nothing.
TEST_F(RootStoragePeer, DirectoryMadeOnTheWayThenSwappedForHerMountIsNeverAsked) {
#ifndef QVTEST_QUICKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    const std::string home = file("home");
    for (const char* d : {"", "/her"}) std::filesystem::create_directory(home + d);
    backuptest::runCommand("chown -R nobody " + home + "/her");

    std::string logSetting;
    const std::string rootLog = herDaemonLogsRoot(logSetting);
    LateFs fs;
    armLate(fs, herProgram("quickfs", QVTEST_QUICKFS), logSetting, home + "/her/store");
    TrustedDir::_made = [](int at, const char* name) {
        if (std::string(name) != "store") return;
        if (renameat(at, name, at, "moved") != 0 || mkdirat(at, name, 0755) != 0 ||
            fchownat(at, name, herUid(), herGid(), AT_SYMLINK_NOFOLLOW) != 0)
            return;
        mountLateNow();
    };
    std::string refused;
    try {
        TrustedDir::open(home + "/her/store/daily", "Tar store", 0, true, 0700);
    } catch (const TrustedDir::Error& e) {
        refused = e.what();
    }
    TrustedDir::_made = nullptr;
    const std::string askedByRoot = qvtest::readFile(rootLog);
    fs.fs.stop();
    ASSERT_TRUE(fs.mounted) << "her file system did not come up";
    EXPECT_EQ(askedByRoot, "");
    EXPECT_NE(refused.find("her/store"), std::string::npos) << refused;
    EXPECT_FALSE(std::filesystem::exists(home + "/her/moved/daily"));
#endif
}

// Her many files, each leased once restic has started (after the look for
// leases), by her process that ignores the kernel's signal: the watch ends
// each lease, and each may hold restic for a tick. What her leases cost is
// hers: once they have spent her share, her entries are left out on one more
// run, however many files she leases; in her home her tree goes, in root's
// 1777 directory her files alone, and his tree and root's files are stored.
FILE* manyHolder = nullptr;
std::string manyGo;

TEST_F(RootStoragePeer, HerLeasesTakenAfterTheLookCostRootsResticOnlyHerShare) {
    if (!have("restic")) return;
    const std::string home = file("home");
    for (const char* where : {"her", "tmp"}) {
        SCOPED_TRACE(where);
        std::filesystem::remove_all(home);
        std::filesystem::remove_all(file("store/repo"));
        std::filesystem::remove(file("go"));
        std::filesystem::remove(file("done"));
        for (const char* d : {"", "/her", "/his", "/his/b", "/tmp"})
            std::filesystem::create_directory(home + d);
        std::ofstream(home + "/his/a") << "his\n";
        std::ofstream(home + "/his/b/c") << "his too\n";
        std::ofstream(home + "/her/a") << "hers\n";
        std::ofstream(home + "/tmp/roots") << "root's\n";
        ASSERT_EQ(chmod((home + "/tmp").c_str(), 01777), 0);
        std::string leased;
        for (int i = 0; i < 40; ++i) {
            const std::string f = home + "/" + where + "/f" + std::to_string(i);
            std::ofstream(f) << "hers\n";
            leased += " " + f;
        }
        backuptest::runCommand("chown -R nobody " + home + "/her " + leased + " && chown -R www-data " +
                               home + "/his");
        manyGo = file("go");
        manyHolder =
            popen(("runuser -u nobody -- /usr/bin/python3 -c 'import fcntl, os, signal, sys, time\n"
                   "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
                   "end = time.monotonic() + 120\n"
                   "while not os.path.exists(sys.argv[1]) and time.monotonic() < end: time.sleep(0.02)\n"
                   "fds = [os.open(p, os.O_RDONLY) for p in sys.argv[3:]]\n"
                   "for fd in fds: fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
                   "print(\"ready\", flush=True)\n"
                   "while not os.path.exists(sys.argv[2]) and time.monotonic() < end: time.sleep(0.05)\n' " +
                   manyGo + " " + file("done") + leased)
                      .c_str(),
                  "r");
        ASSERT_NE(manyHolder, nullptr);
        ASSERT_TRUE(operate(maker("restic"), "init", storage("restic", file("store/repo"))))
            << channel->getError();
        // Once: the run tried again finds her leases where they are.
        LeaseBreakWatch::_made = [] {
            LeaseBreakWatch::_made = nullptr;
            std::ofstream(manyGo).close();
            char line[64] = {};
            ASSERT_NE(fgets(line, sizeof line, manyHolder), nullptr);
            ASSERT_EQ(std::string(line), "ready\n");
        };
        const auto stallTime = StallWatch::stallTime;
        const auto maxShare = StallWatch::maxShare;
        StallWatch::stallTime = std::chrono::seconds(2);
        // A dozen of her leases.
        StallWatch::maxShare = std::chrono::seconds(3);
        const bool ok = operate(maker("restic"), "backup", storage("restic", file("store/repo")), home,
                                {"her", "his", "tmp"});
        StallWatch::stallTime = stallTime;
        StallWatch::maxShare = maxShare;
        LeaseBreakWatch::_made = nullptr;
        std::ofstream(file("done")).close();
        pclose(manyHolder);
        manyHolder = nullptr;
        ASSERT_TRUE(ok) << channel->getError();
        // Each of her entries, for the one lease that held restic; on a
        // busy machine her share may be spent by restic's reads held in her
        // leases first, which charges her the same.
        const std::string held = std::string(" (the tool made no progress on ") + where + "/f";
        const std::string slow = std::string(" (the tool read ") + where + "/f";
        size_t lines = 0;
        for (const std::string& line :
             StringUtil::split<std::vector<std::string>>(channel->getNotStored(), "\n", true)) {
            const bool stalled =
                line.find(held) != std::string::npos && line.ends_with(" for 2 s: not stored)");
            const bool spent =
                line.find(slow) != std::string::npos &&
                line.ends_with(" too slowly: the tree's share of the job's time (3 s) is spent: not stored)");
            EXPECT_TRUE((line.starts_with("her (") || line.starts_with(std::string(where) + "/f")) &&
                        (stalled || spent))
                << line;
            ++lines;
        }
        EXPECT_EQ(lines, std::string(where) == "her" ? 1u : 41u) << channel->getNotStored();
        const std::string listing = stored("restic");
        for (const char* kept : {"/his/a", "/his/b/c", "/tmp/roots"})
            EXPECT_NE(listing.find(kept), std::string::npos) << kept << "\n" << listing;
        for (const char* gone : {"/her/", "/tmp/f"})
            EXPECT_EQ(listing.find(gone), std::string::npos) << gone << "\n" << listing;
        Channels::Restic::resetVersionCheck();
    }
}

// Her file made after each run's look, leased, its descriptor left in a
// socket's queue, where she can write but the walk could not name it: in
// root's 1777 directory, and in his directory whose ACL lets her write. Her
// first such stall costs her entries and that file; from then on restic
// reads the entries as they stood at its look, so the file she makes next
// is never opened: the job ends after two runs with root's and his stored.
TEST_F(RootStoragePeer, HerFilesMadeAfterEachLookWhereSheCanWriteCostOnlyHerEntries) {
    if (!have("restic")) return;
    const std::string home = file("home");
    for (const char* where : {"tmp", "his/team"}) {
        SCOPED_TRACE(where);
        std::filesystem::remove_all(home);
        std::filesystem::remove_all(file("store/repo"));
        std::filesystem::remove(file("done"));
        for (const char* d : {"", "/her", "/his", "/his/team", "/his/b", "/tmp"})
            std::filesystem::create_directory(home + d);
        std::ofstream(home + "/her/a") << "hers\n";
        std::ofstream(home + "/his/a") << "his\n";
        std::ofstream(home + "/his/b/c") << "his too\n";
        std::ofstream(home + "/his/team/t") << "his in team\n";
        std::ofstream(home + "/tmp/roots") << "root's\n";
        std::ofstream(home + "/tmp/his") << "his in tmp\n";
        // Listed names as they are: a line break, an option's shape.
        std::ofstream(home + "/tmp/line\nbreak") << "root's\n";
        std::ofstream(home + "/tmp/--exclude=*") << "root's\n";
        backuptest::runCommand("chown -R nobody " + home + "/her && chown -R www-data " + home + "/his " +
                               home + "/tmp/his");
        ASSERT_EQ(chmod((home + "/tmp").c_str(), 01777), 0);
        letHerWrite(home + "/his/team");
        // A name of the row's own: the last row's go files stay.
        listedGo = file("go-" + std::string(where).substr(0, 3));
        // On each go.N: her file nN.
        const bool ok = listedBackup(home, "    p = sys.argv[3] + \"/n\" + str(n)\n", home + "/" + where);
        ASSERT_TRUE(ok) << channel->getError();
        EXPECT_EQ(listedRuns, 2);
        const std::string at = std::string(where) + "/n1";
        const std::string why = " (the tool made no progress on " + at + " for 2 s: not stored)";
        EXPECT_EQ(channel->getNotStored(), "her" + why + "\n" + at + why) << channel->getNotStored();
        const std::string listing = stored("restic");
        for (const char* kept : {"/his/a", "/his/b/c", "/his/team/t", "/tmp/roots", "/tmp/his",
                                 "/tmp/line\nbreak", "/tmp/--exclude=*"})
            EXPECT_NE(listing.find(kept), std::string::npos) << kept << "\n" << listing;
        for (const char* gone : {"/her/", "/n1", "/n2"})
            EXPECT_EQ(listing.find(gone), std::string::npos) << gone << "\n" << listing;
        Channels::Restic::resetVersionCheck();
    }
}

// The list of names root's restic reads goes with the job: dropped while a
// listed run is held (at his leased file, listed, beside the place where
// her file made after the first look held the first run), no list of the
// job's stays in root's cache directory.
TEST_F(RootStoragePeer, TheListOfNamesGoesWhenTheJobIsDroppedMidRun) {
    if (!have("restic")) return;
    const std::string home = file("home");
    for (const char* d : {"", "/her", "/his", "/tmp"}) std::filesystem::create_directory(home + d);
    std::ofstream(home + "/her/a") << "hers\n";
    std::ofstream(home + "/his/a") << "his\n";
    std::ofstream(home + "/tmp/zz") << "his in tmp\n";
    backuptest::runCommand("chown -R nobody " + home + "/her && chown -R www-data " + home + "/his " + home +
                           "/tmp/zz");
    ASSERT_EQ(chmod((home + "/tmp").c_str(), 01777), 0);
    // His lease on tmp/zz, taken after the second look (zz is listed), its
    // descriptor in a socket's queue: that run's open of it waits.
    listedGo = file("go");
    FILE* his = listedHisHolder =
        popen(("runuser -u www-data -- /usr/bin/python3 -c 'import fcntl, os, signal, socket, sys, time\n"
               "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
               "a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
               "end = time.monotonic() + 120\n"
               "while time.monotonic() < end and not os.path.exists(sys.argv[3]): time.sleep(0.02)\n"
               "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
               "fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
               "socket.send_fds(a, [b\"x\"], [fd])\n"
               "os.close(fd)\n"
               "print(\"ready\", flush=True)\n"
               "while time.monotonic() < end and not os.path.exists(sys.argv[2]): time.sleep(0.05)\n' " +
               home + "/tmp/zz " + file("done") + " " + listedGo + ".2")
                  .c_str(),
              "r");
    ASSERT_NE(his, nullptr);
    listedRuns = 0;
    listedHolder =
        popen(("runuser -u nobody -- /usr/bin/python3 -c 'import fcntl, os, signal, socket, sys, time\n"
               "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
               "end = time.monotonic() + 120\n"
               "a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
               "while time.monotonic() < end and not os.path.exists(sys.argv[1] + \".1\"): time.sleep(0.02)\n"
               "p = sys.argv[2]\n"
               "with open(p, \"w\") as f: f.write(\"hers\\n\")\n"
               "fd = os.open(p, os.O_RDONLY)\n"
               "fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
               "socket.send_fds(a, [b\"x\"], [fd])\n"
               "os.close(fd)\n"
               "print(\"ready\", flush=True)\n"
               "while time.monotonic() < end and not os.path.exists(sys.argv[3]): time.sleep(0.05)\n' " +
               listedGo + " " + home + "/tmp/n1 " + file("done"))
                  .c_str(),
              "r");
    ASSERT_NE(listedHolder, nullptr);
    ASSERT_TRUE(operate(maker("restic"), "init", storage("restic", file("store/repo"))))
        << channel->getError();
    // Hers after the first look, his lease after the second.
    GrowthWatch::_made = [] {
        if (++listedRuns > 2) return;
        std::ofstream(listedGo + "." + std::to_string(listedRuns)).close();
        char line[64] = {};
        ASSERT_NE(fgets(line, sizeof line, listedRuns == 1 ? listedHolder : listedHisHolder), nullptr);
    };
    const auto stallTime = StallWatch::stallTime;
    StallWatch::stallTime = std::chrono::seconds(3);
    start(maker("restic"), "backup", storage("restic", file("store/repo")), home, {"her", "his", "tmp"});
    // The listed run, held at his file: its list named on its command line.
    std::string list;
    EXPECT_TRUE(runUntil(
        [&] {
            if (listedRuns < 2) return false;
            for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
                std::ifstream in(proc.path() / "cmdline");
                std::string arg;
                while (std::getline(in, arg, '\0'))
                    if (arg.starts_with("--files-from-raw=")) list = arg.substr(17);
            }
            return !list.empty();
        },
        60));
    StallWatch::stallTime = stallTime;
    EXPECT_FALSE(list.empty());
    EXPECT_TRUE(list.empty() || access(list.c_str(), F_OK) == 0) << list;
    channel.reset();
    GrowthWatch::_made = nullptr;
    std::ofstream(file("done")).close();
    pclose(listedHolder);
    listedHolder = nullptr;
    pclose(his);
    listedHisHolder = nullptr;
    EXPECT_TRUE(list.empty() || access(list.c_str(), F_OK) != 0) << list << " stayed";
    Channels::Restic::resetVersionCheck();
}

// His file in his directory that she can write to (an ACL entry; no sticky
// bit), swapped after each run's look for a file of hers whose lease lies
// in a socket's queue: once the tool reads listed entries, the swap of a
// listed entry costs that directory, which she could empty anyway, and the
// job ends after three runs with the rest stored.
TEST_F(RootStoragePeer, HisListedFileSwappedForHersCostsOnlyTheDirectoryShesAllowedToChange) {
    if (!have("restic")) return;
    const std::string home = file("home");
    for (const char* d : {"", "/her", "/his", "/his/team", "/tmp"})
        std::filesystem::create_directory(home + d);
    std::ofstream(home + "/her/a") << "hers\n";
    std::ofstream(home + "/his/a") << "his\n";
    std::ofstream(home + "/his/team/t") << "his in team\n";
    std::ofstream(home + "/tmp/roots") << "root's\n";
    backuptest::runCommand("chown -R nobody " + home + "/her && chown -R www-data " + home + "/his");
    ASSERT_EQ(chmod((home + "/tmp").c_str(), 01777), 0);
    letHerWrite(home + "/his/team");
    listedGo = file("swap");
    // On each swap.N: the file restic is to read next (t, then t.1, ...)
    // goes to the next name, and hers takes its place.
    const bool ok = listedBackup(home,
                                 "    p = sys.argv[3] + \"/t\" + (\"\" if n == 1 else \".\" + str(n - 1))\n"
                                 "    os.rename(p, sys.argv[3] + \"/t.\" + str(n))\n",
                                 home + "/his/team");
    ASSERT_TRUE(ok) << channel->getError();
    EXPECT_EQ(listedRuns, 3);
    const std::string first = " (the tool made no progress on his/team/t for 2 s: not stored)";
    const std::vector<std::string> lines =
        StringUtil::split<std::vector<std::string>>(channel->getNotStored(), "\n", true);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{
                  "her" + first, "his/team/t" + first,
                  "his/team/t.1 (the tool made no progress on his/team/t.1 for 2 s: not stored)",
                  "his/team (the tool made no progress on his/team/t.1 for 2 s (swapped in by uid " +
                      std::to_string(nobody.pw_uid) + "): not stored)"}))
        << channel->getNotStored();
    const std::string listing = stored("restic");
    for (const char* kept : {"/his/a", "/tmp/roots"})
        EXPECT_NE(listing.find(kept), std::string::npos) << kept << "\n" << listing;
    for (const char* gone : {"/her/", "/team/"})
        EXPECT_EQ(listing.find(gone), std::string::npos) << gone << "\n" << listing;
    Channels::Restic::resetVersionCheck();
}

// A file that ends before the size tar saw when it began it (truncated
// meanwhile; here a file system of root's that answers each read with one
// byte): tar stores it padded with zeros and exits 1. Hers or root's, the
// job names it rather than answer a bare OK; the rest is stored.
TEST_F(RootStoragePeer, AFileThatShrankWhileRootsTarReadItIsNamed) {
    NEEDS_STUCKFS();
    if (!have("tar")) return;
    const std::string home = file("home");
    for (const bool roots : {false, true}) {
        SCOPED_TRACE(roots ? "root's" : "hers");
        std::filesystem::remove_all(home);
        std::filesystem::remove_all(file("tarstore"));
        for (const char* d : {"", "/her", "/her/mnt", "/his", "/his/b", "/roots", "/roots/mnt"})
            std::filesystem::create_directory(home + d);
        std::ofstream(home + "/his/a") << "his\n";
        std::ofstream(home + "/his/b/c") << "his too\n";
        std::ofstream(home + "/her/a") << "hers\n";
        std::ofstream(home + "/roots/a") << "root's\n";
        backuptest::runCommand("chown -R nobody " + home + "/her && chown -R www-data " + home + "/his");
        const std::string at = roots ? "roots/mnt" : "her/mnt";
        StuckFs fs;
        if (!mountStuckFs(fs, "--slow", roots ? 0 : nobody.pw_uid, home + "/" + at, "slow")) {
            if (HasFailure()) return;
            GTEST_SKIP() << "cannot mount a FUSE file system here";
        }
        const std::string store = tarStoreOfTheToolsAccount();
        ASSERT_TRUE(operate(maker("tar"), "backup", storage("tar", store), home, {"her", "his", "roots"}))
            << channel->getError();
        EXPECT_EQ(channel->getNotStored(),
                  at + "/slow (shrank while it was read: stored in part, padded with zeros)");
        const std::string listing = qvtest::readFile(store + "/daily.tar.filelist");
        for (const char* kept : {"his/a", "his/b/c", "roots/a", "her/a"})
            EXPECT_NE(listing.find(kept), std::string::npos) << kept << "\n" << listing.substr(0, 2000);
    }
}

// Two mounts listed at one path: root's, made first on her directory's
// name, then hidden by root's later bind over a directory above it; and
// hers, mounted through that bind where she may. The walk reaches hers,
// which the copy's table lists before root's: the pin judges the step by
// the mount it reached, not by the last one listed there, and asks hers
// nothing.
TEST_F(RootStoragePeer, ThePinJudgesHerMountBesideRootsHiddenOneAtOnePathUnasked) {
#ifndef QVTEST_QUICKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    const std::string home = file("home");
    for (const char* d : {"", "/www", "/www/d", "/alt", "/alt/d"})
        std::filesystem::create_directory(home + d);
    ASSERT_EQ(chown((home + "/alt/d").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    ASSERT_EQ(mount("qvtest", (home + "/www/d").c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0)
        << strerror(errno);
    ASSERT_EQ(mount((home + "/alt").c_str(), (home + "/www").c_str(), nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    std::string logSetting;
    const std::string rootLog = herDaemonLogsRoot(logSetting);
    char* const env[] = {logSetting.data(), nullptr};
    HerFs fs;
    ASSERT_TRUE(mountHers(fs, herProgram("quickfs", QVTEST_QUICKFS), nullptr, home + "/www/d", nobody.pw_uid,
                          nobody.pw_gid, env))
        << "her file system did not come up";
    size_t atPoint = 0;
    const MountOwners table = MountOwners::read();
    for (const MountOwners::Mount& m : table.mounts()) atPoint += m.point == home + "/www/d";
    ASSERT_EQ(atPoint, 2u) << "the shape of two mounts at one path was not made";

    UniqueFd base(open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(base.valid()) << strerror(errno);
    for (const std::list<std::string>& paths :
         {std::list<std::string>{"www/d"}, std::list<std::string>{"www/d/inside"},
          std::list<std::string>{"www"}}) {
        SCOPED_TRACE(paths.front());
        try {
            MountPin::forBackup(base.get(), {}, paths);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    EXPECT_EQ(qvtest::readFile(rootLog), "");
#endif
}

// A file system of root's that stops answering (a network mount) on the
// way to a path of root's backup: the look on the worker's loop for paths
// that are not there stops at its mount and leaves it to the checks, off
// the loop under their time bound. The loop answers throughout; the checks'
// stall ends the job.
TEST_F(RootStoragePeer, TheLookForMissingPathsHeldInRootsDeafFileSystemLeavesTheLoopFree) {
#ifndef QVTEST_STUCKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    if (!have("restic")) return;
    const std::string home = file("home");
    for (const char* d : {"", "/her", "/his", "/his/mnt"}) std::filesystem::create_directory(home + d);
    std::ofstream(home + "/her/a") << "hers\n";
    backuptest::runCommand("chown -R nobody " + home + "/her && chown -R www-data " + home + "/his");
    HerFs deaf;
    ASSERT_TRUE(mountHers(deaf, herProgram("stuckfs", QVTEST_STUCKFS), "--deaf", home + "/his/mnt", 0, 0))
        << "root's file system did not come up";
    struct Restore {
        ~Restore() { PreStart::stallTime = stallTime; }
        std::chrono::milliseconds stallTime = PreStart::stallTime;
    } restore;
    PreStart::stallTime = std::chrono::seconds(2);
    const std::string repo = file("store/repo");
    ASSERT_TRUE(operate(maker("restic"), "init", storage("restic", repo))) << channel->getError();

    // The loop's ticks: where none comes for long (the loop held by root's
    // file system), the daemon is killed, which ends the hold.
    std::atomic<int64_t> lastTick{std::chrono::steady_clock::now().time_since_epoch().count()};
    std::atomic<bool> done{false}, held{false};
    WatcherPtr<EventWatcherTimer> tick(workerLoop->watchTimer(
        0.05, [&](int) { lastTick = std::chrono::steady_clock::now().time_since_epoch().count(); }, true));
    std::thread watchdog([&] {
        while (!done) {
            const auto since = std::chrono::steady_clock::now().time_since_epoch() -
                               std::chrono::steady_clock::duration(lastTick.load());
            if (since > std::chrono::seconds(30)) {
                held = true;
                kill(deaf.daemon, SIGKILL);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const bool ok =
        operate(maker("restic"), "backup", storage("restic", repo), home, {"her", "his/mnt/site"});
    done = true;
    watchdog.join();
    tick.reset();
    deaf.stop();
    EXPECT_FALSE(held) << "the worker's loop was held by root's file system";
    // Root's own file system that stalled the checks fails root's job, as
    // any stall of root's own does.
    EXPECT_FALSE(ok);
    EXPECT_EQ(channel->getError(), "The checks before the tool's start made no progress for 2 s");
#endif
}

// Her home as the base of root's backup, covered by her file system just
// before the pin walks the way to it again: the pin refuses it by its
// mount, and her daemon is asked nothing.
TEST_F(RootStoragePeer, HerMountOverTheBaseBeforeThePinsWalkIsRefusedUnasked) {
#ifndef QVTEST_QUICKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    const std::string home = file("home");
    for (const char* d : {"", "/her"}) std::filesystem::create_directory(home + d);
    std::ofstream(home + "/her/a") << "hers\n";
    backuptest::runCommand("chown -R nobody " + home + "/her");
    std::string logSetting;
    const std::string rootLog = herDaemonLogsRoot(logSetting);
    LateFs fs;
    armLate(fs, herProgram("quickfs", QVTEST_QUICKFS), logSetting, home + "/her");
    UniqueFd base(open((home + "/her").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(base.valid()) << strerror(errno);
    MountPin::_walking = mountLateNow;
    std::string refused;
    try {
        MountPin::forBackup(base.get(), {}, {"a"});
    } catch (const std::exception& e) {
        refused = e.what();
    }
    MountPin::_walking = nullptr;
    const std::string askedByRoot = qvtest::readFile(rootLog);
    fs.fs.stop();
    ASSERT_TRUE(fs.mounted) << "her file system did not come up";
    EXPECT_EQ(askedByRoot, "");
    EXPECT_NE(refused.find("covered by a file system mounted by uid " + std::to_string(nobody.pw_uid)),
              std::string::npos)
        << refused;
#endif
}

// Her file system mounted on her home once the pin has walked the way to a
// base below it: the tool's child walks that way again in its own copy of
// the mounts, finds another directory at her home's name and stops there,
// without asking her daemon for the next name (the worker's thread waits
// for that child).
TEST_F(RootStoragePeer, HerMountOnTheWayAfterThePinsWalkIsNotAskedByTheToolsChild) {
#ifndef QVTEST_QUICKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enterForUserFuse(dir.path()));
    if (IsSkipped()) return;
    const std::string home = file("home");
    for (const char* d : {"", "/her", "/her/www"}) std::filesystem::create_directory(home + d);
    std::ofstream(home + "/her/www/a") << "hers\n";
    backuptest::runCommand("chown -R nobody " + home + "/her");
    std::string logSetting;
    const std::string rootLog = herDaemonLogsRoot(logSetting);
    LateFs fs;
    armLate(fs, herProgram("quickfs", QVTEST_QUICKFS), logSetting, home + "/her");
    UniqueFd base(open((home + "/her/www").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(base.valid()) << strerror(errno);
    MountPin::_copying = mountLateNow;
    std::unique_ptr<MountPin> pin;
    try {
        pin = MountPin::forBackup(base.get(), {}, {"a"});
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    MountPin::_copying = nullptr;
    ASSERT_TRUE(fs.mounted) << "her file system did not come up";
    if (pin) {
        EventLoop loop;
        Process tool(loop);
        pin->applyTo(tool);
        tool.exec("/bin/true", {}, 60);
        tool.startWatchers();
        EXPECT_TRUE(qvtest::runUntil(
            loop, [&] { return !tool.isRunning(); }, qvtest::kReadyWait));
        EXPECT_EQ(tool.exitCode(), 71);
        EXPECT_NE(tool.stderrData().find("changed while it was opened"), std::string::npos)
            << tool.stderrData();
    }
    const std::string askedByRoot = qvtest::readFile(rootLog);
    fs.fs.stop();
    EXPECT_EQ(askedByRoot, "");
#endif
}

// Root's own mount below a directory of root's on the way (a shared
// directory bound there), holding a customer's directory with her link to
// root's secret in it: the pin's walk judges root's mount by the copy's
// own table, looks into it, and her directory there follows no link in the
// tool's view.
TEST_F(RootStoragePeer, ThePinLooksIntoRootsOwnMountAndHerLinksThereAreNotFollowed) {
    backuptest::OwnMountNamespace ns;
    ASSERT_NO_FATAL_FAILURE(ns.enter());
    if (IsSkipped()) return;
    const std::string home = file("home"), srv = file("srv");
    for (const std::string& d : {home, home + "/www", home + "/www/shared", srv, srv + "/cust"})
        std::filesystem::create_directory(d);
    std::filesystem::create_symlink(file("outside/shadow"), srv + "/cust/l");
    backuptest::runCommand("chown -hR nobody " + srv + "/cust");
    ASSERT_EQ(mount(srv.c_str(), (home + "/www/shared").c_str(), nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    UniqueFd base(open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(base.valid()) << strerror(errno);
    std::unique_ptr<MountPin> pin = MountPin::forBackup(base.get(), {}, {"www"});
    EventLoop loop;
    Process tool(loop);
    pin->applyTo(tool);
    tool.exec("/bin/cat", {home + "/www/shared/cust/l"}, 60);
    tool.startWatchers();
    ASSERT_TRUE(qvtest::runUntil(
        loop, [&] { return !tool.isRunning(); }, qvtest::kReadyWait));
    EXPECT_EQ(tool.stdoutData().find("secret"), std::string::npos) << tool.stdoutData();
    EXPECT_NE(tool.exitCode(), 0);
}

// Root's tar backup of their base while she holds leases on 600 of her
// files with long names, their descriptors left in a socket's queue: tar's
// errors for them run past the start and end of its stderr that the job
// keeps. Her part is hers alone: his tree is stored, the backup succeeds,
// and her files are named.
TEST_F(RootStoragePeer, ManyOfHerLeasedFilesFailNoRootTarBackup) {
    if (!have("tar")) return;
    const std::string home = file("home");
    for (const char* d : {"", "/her", "/his"}) std::filesystem::create_directory(home + d);
    std::ofstream(home + "/his/a") << "his\n";
    std::ofstream(home + "/her/a") << "hers\n";
    const std::string longName = std::string(200, 'l');
    for (int i = 0; i < 600; ++i) std::ofstream(home + "/her/" + longName + std::to_string(i)) << i;
    backuptest::runCommand("chown -R nobody " + home + "/her && chown -R www-data " + home + "/his");
    const std::string store = tarStoreOfTheToolsAccount();
    // Leases her files, leaves their descriptors in a socket's queue,
    // closes its own, and says "ready".
    FILE* holder =
        popen(("runuser -u nobody -- /usr/bin/python3 -c 'import fcntl, os, signal, socket, sys, time\n"
               "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
               "a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
               "d = sys.argv[2]\n"
               "names = [n for n in os.listdir(d) if n.startswith(\"l\")]\n"
               "for at in range(0, len(names), 200):\n"
               "    fds = [os.open(os.path.join(d, n), os.O_RDONLY) for n in names[at:at + 200]]\n"
               "    for fd in fds: fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
               "    socket.send_fds(a, [b\"x\"], fds)\n"
               "    for fd in fds: os.close(fd)\n"
               "print(\"ready\", flush=True)\n"
               "end = time.monotonic() + 120\n"
               "while not os.path.exists(sys.argv[1]) and time.monotonic() < end: time.sleep(0.05)\n' " +
               file("done") + " " + home + "/her")
                  .c_str(),
              "r");
    ASSERT_NE(holder, nullptr);
    char line[64] = {};
    const bool ready = fgets(line, sizeof line, holder) != nullptr && std::string(line) == "ready\n";
    const bool ok = ready && operate(maker("tar"), "backup", storage("tar", store), home, {"her", "his"});
    std::ofstream(file("done")).close();
    pclose(holder);
    ASSERT_TRUE(ready) << "her leases were not taken";
    ASSERT_TRUE(ok) << channel->getError();
    const std::string listing = qvtest::readFile(store + "/daily.tar.filelist");
    EXPECT_NE(listing.find("his/a"), std::string::npos) << listing.substr(0, 2000);
    EXPECT_NE(listing.find("her/a"), std::string::npos) << listing.substr(0, 2000);
    const std::string& named = channel->getNotStored();
    EXPECT_NE(named.find("her/" + longName + "0 (held by another process: not stored)"), std::string::npos)
        << named.substr(0, 2000);
    EXPECT_LE(named.size(), 256u * 1024 + 100);
}

// Her leases on more files than the lease watch names, taken once root's
// restic is about to start: each lease is ended as before, the files past
// the bound are counted in one line, and the status stays bounded however
// many files she leases.
FILE* boundHolder = nullptr;
std::string boundGo;

TEST_F(RootStoragePeer, FilesWhoseLeaseRootsResticEndedAreNamedToABound) {
    if (!have("restic")) return;
    struct Restore {
        ~Restore() { LeaseBreakWatch::maxNamed = maxNamed; }
        size_t maxNamed = LeaseBreakWatch::maxNamed;
    } restore;
    LeaseBreakWatch::maxNamed = 2;
    std::filesystem::create_directories(file("cust/site"));
    std::ofstream(file("cust/site/a")) << "alpha\n";
    for (const char* name : {"l1", "l2", "l3"}) std::ofstream(file(std::string("cust/site/") + name)) << name;
    backuptest::runCommand("chown -R nobody " + file("cust/site"));
    ASSERT_TRUE(operate(maker("restic"), "init", storage("restic", file("store/repo"))))
        << channel->getError();
    boundGo = file("go");
    boundHolder =
        popen(("runuser -u nobody -- /usr/bin/python3 -c 'import fcntl, os, signal, sys, time\n"
               "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
               "end = time.monotonic() + 120\n"
               "while not os.path.exists(sys.argv[1]) and time.monotonic() < end: time.sleep(0.02)\n"
               "fds = [os.open(p, os.O_RDONLY) for p in sys.argv[3:]]\n"
               "for fd in fds: fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
               "print(\"ready\", flush=True)\n"
               "while not os.path.exists(sys.argv[2]) and time.monotonic() < end: time.sleep(0.05)\n' " +
               boundGo + " " + file("done") + " " + file("cust/site/l1") + " " + file("cust/site/l2") + " " +
               file("cust/site/l3"))
                  .c_str(),
              "r");
    ASSERT_NE(boundHolder, nullptr);
    LeaseBreakWatch::_made = [] {
        std::ofstream(boundGo).close();
        char line[64] = {};
        ASSERT_NE(fgets(line, sizeof line, boundHolder), nullptr);
        ASSERT_EQ(std::string(line), "ready\n");
    };
    const bool ok =
        operate(maker("restic"), "backup", storage("restic", file("store/repo")), file("cust"), {"site"});
    LeaseBreakWatch::_made = nullptr;
    std::ofstream(file("done")).close();
    pclose(boundHolder);
    Channels::Restic::resetVersionCheck();
    ASSERT_TRUE(ok) << channel->getError();
    const std::string why = " (held by another process: stored as it was on disk)";
    const std::vector<std::string> lines =
        StringUtil::split<std::vector<std::string>>(channel->getNotStored(), "\n");
    ASSERT_EQ(lines.size(), 3u) << channel->getNotStored();
    EXPECT_EQ(lines[0], "... 1 more files" + why);
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with("site/l") && lines[i].ends_with(why)) << lines[i];
    }
    const std::string listing = stored("restic");
    for (const char* kept : {"site/a\n", "site/l1\n", "site/l2\n", "site/l3\n"})
        EXPECT_NE(listing.find(kept), std::string::npos) << kept << listing;
}

// More of her files made sparse after root's walk than the growth watch
// names: each read is ended as before, the files past the bound are counted
// in one line, and the status stays bounded however many files she grows.
std::string grownDir;

TEST_F(RootStoragePeer, FilesGrownSparseAfterTheLookAreNamedToABound) {
    struct Restore {
        ~Restore() {
            GrowthWatch::holeBudget = budget;
            GrowthWatch::maxNamed = maxNamed;
        }
        uint64_t budget = GrowthWatch::holeBudget;
        size_t maxNamed = GrowthWatch::maxNamed;
    } restore;
    GrowthWatch::holeBudget = 16 << 20;
    GrowthWatch::maxNamed = 2;
    grownDir = file("cust/site");
    for (const char* tool : {"borg", "restic"}) {
        SCOPED_TRACE(tool);
        if (!have(tool)) continue;
        std::filesystem::remove_all(file("cust/site"));
        std::filesystem::remove_all(file("store/repo"));
        std::filesystem::create_directories(file("cust/site"));
        std::ofstream(file("cust/site/a")) << "alpha\n";
        for (const char* name : {"g1", "g2", "g3"}) std::ofstream(grownDir + "/" + name) << "start";
        backuptest::runCommand("chown -R nobody " + file("cust/site"));
        ASSERT_TRUE(operate(maker(tool), "init", storage(tool, file("store/repo")))) << channel->getError();
        GrowthWatch::_made = [] {
            for (const char* name : {"g1", "g2", "g3"})
                std::filesystem::resize_file(grownDir + "/" + name, uintmax_t(4) << 30);
        };
        const bool ok =
            operate(maker(tool), "backup", storage(tool, file("store/repo")), file("cust"), {"site"});
        GrowthWatch::_made = nullptr;
        ASSERT_TRUE(ok) << channel->getError();
        const std::vector<std::string> lines =
            StringUtil::split<std::vector<std::string>>(channel->getNotStored(), "\n");
        ASSERT_EQ(lines.size(), 3u) << channel->getNotStored();
        EXPECT_EQ(lines[0], "... 1 more files (sparse: stored in part)");
        for (size_t i = 1; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].starts_with("site/g") &&
                        lines[i].ends_with(" (sparse: grew while stored: stored in part)"))
                << lines[i];
        }
        EXPECT_NE(stored(tool).find("site/a\n"), std::string::npos);
    }
    Channels::Restic::resetVersionCheck();
}

}  // namespace
