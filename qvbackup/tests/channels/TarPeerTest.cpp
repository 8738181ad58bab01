// The tar channel with GNU tar and a local directory: daemon runs tar, nobody
// owns the destination, as the backup account would.
#include "ChannelPeerSuite.h"
#include "Util/EventWatcherTimer.h"
#include "Util/UniqueFd.h"
#include "Util/WatcherPtr.h"
#include "channels/Tar.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

using backuptest::ChannelFixture;

// tar as daemon, the local store's side as nobody.
struct TarKind {
    static constexpr const char* program = "tar";
    static constexpr const char* account = "daemon";
    static constexpr const char* wrongPasswordLine = nullptr;
    static constexpr const char* wrongPasswordText = nullptr;
    static constexpr const char* killedLine = "Tar Process received signal 9 and exited";

    // A customer's job works on her own store as her.
    static void setUp(ChannelFixture& f) {
        struct passwd* daemon = getpwnam("daemon");
        ASSERT_NE(daemon, nullptr);
        ASSERT_EQ(chown(f.file("store").c_str(), daemon->pw_uid, daemon->pw_gid), 0);
    }
    static void tearDown() {}
    static std::unique_ptr<Channels::Channel> make(ChannelFixture&, const std::string& statusName,
                                                   Channels::Channel::FinishedCb report) {
        auto channel = std::make_unique<Channels::Tar>(7, statusName, std::move(report));
        channel->transportAccount = "nobody";
        return channel;
    }
    static json storage(ChannelFixture& f, const std::string& name, const std::string&) {
        return {{"protocol", "local"},
                {"path", f.file("store/tar")},
                {"name", name},
                {"compress", true},
                {"user", "daemon"}};
    }
    static void initialised(ChannelFixture& f) {
        struct stat st {};
        ASSERT_EQ(stat(f.file("store/tar").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, getpwnam("daemon")->pw_uid);
    }
    static void backedUp(ChannelFixture& f) {
        EXPECT_EQ(f.channel->getArchiveName(), "daily.tar.gz");
        EXPECT_EQ(f.channel->getArchiveSize(), std::filesystem::file_size(f.file("store/tar/daily.tar.gz")));
        EXPECT_TRUE(std::filesystem::exists(f.file("store/tar/daily.tar.gz.filelist")));
    }
    static void beforeDelete(ChannelFixture&) {}
    static void deleted(ChannelFixture& f) { EXPECT_TRUE(std::filesystem::is_empty(f.file("store/tar"))); }
};

class TarPeer : public ChannelFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        // Copies: getpwnam reuses its buffer.
        ASSERT_NE(getpwnam("nobody"), nullptr);
        nobody = *getpwnam("nobody");
        ASSERT_NE(getpwnam("daemon"), nullptr);
        tarUser = *getpwnam("daemon");
        chmod(dir.path().c_str(), 0755);
        for (const char* d : {"dest", "src", "src/sub", "dst", "dst2"})
            std::filesystem::create_directory(dir.file(d));
        ASSERT_EQ(chown(dir.file("dest").c_str(), tarUser.pw_uid, tarUser.pw_gid), 0);
        for (const char* d : {"dst", "dst2"})
            ASSERT_EQ(chown(dir.file(d).c_str(), tarUser.pw_uid, tarUser.pw_gid), 0);
        std::ofstream(dir.file("src/a")) << "alpha\n";
        std::ofstream(dir.file("src/sub/big"), std::ios::binary) << backuptest::noise(300000);
        std::ofstream(dir.file("src/sub/empty")).close();
        std::ofstream(dir.file("src/skipped")) << "not selected\n";
        onReport = [this] { tarEndedBeforeReport = !tarRunning(); };
    }
    json storage(bool compress, const std::string& name, const std::string& path) {
        return {{"protocol", "local"},
                {"path", path},
                {"name", name},
                {"compress", compress},
                {"user", "daemon"}};
    }
    // Runs one operation to its single report.
    bool operate(const std::string& kind, const json& target, const std::string& basePath,
                 const std::list<std::string>& paths = {}) {
        return ChannelFixture::operate(
            [this](const std::string& statusName, Channels::Channel::FinishedCb report) {
                return TarKind::make(*this, statusName, std::move(report));
            },
            kind, target, basePath, paths);
    }
    // Whether a tar started by this process is still there (a zombie too).
    static bool tarRunning() {
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            std::ifstream in(e.path() / "stat");
            std::string pid, comm, state;
            long ppid = 0;
            if (in >> pid >> comm >> state >> ppid && comm == "(tar)" && ppid == getpid()) return true;
        }
        return false;
    }

    struct passwd nobody {};
    struct passwd tarUser {};
    bool tarEndedBeforeReport = false;
};

static size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(TarPeer, BackupAndRestoreCompressedAndPlain) {
    const size_t descriptors = openDescriptors();
    mode_t mask = umask(0);
    umask(mask);
    std::filesystem::remove(dir.file("src/skipped"));
    for (bool compress : {true, false}) {
        SCOPED_TRACE(compress);
        const std::string archive = compress ? "daily.tar.gz" : "daily.tar";
        const std::string name = compress ? "daily" : "plain";
        const std::string file = compress ? archive : "plain.tar";
        ASSERT_TRUE(operate("backup", storage(compress, name, dir.file("dest")), dir.file("src"),
                            {"a", "sub", "gone"}))
            << channel->getError();
        EXPECT_TRUE(tarEndedBeforeReport);
        for (const std::string& f : {file, file + ".filelist"}) {
            struct stat st {};
            ASSERT_EQ(stat(dir.file("dest/" + f).c_str(), &st), 0) << f;
            EXPECT_EQ(st.st_uid, tarUser.pw_uid) << f;
            EXPECT_EQ(st.st_gid, tarUser.pw_gid) << f;
            EXPECT_EQ(st.st_mode & 07777, 0640u & ~mask) << f;
        }
        EXPECT_EQ(channel->getArchiveName(), file);
        EXPECT_EQ(channel->getArchiveSize(), std::filesystem::file_size(dir.file("dest/" + file)));
        const std::string stream =
            backuptest::runCommand((compress ? "gzip -dc " : "cat ") + dir.file("dest/" + file) + " | wc -c");
        ASSERT_TRUE(channel->getDataSize().has_value());
        EXPECT_EQ(*channel->getDataSize(), std::stoul(stream));
        std::ifstream list(dir.file("dest/" + file + ".filelist"));
        std::string listing(std::istreambuf_iterator<char>(list), {});
        EXPECT_NE(listing.find(" sub/big\n"), std::string::npos) << listing;

        std::filesystem::remove_all(dir.file("dst/a"));
        std::filesystem::remove_all(dir.file("dst/sub"));
        ASSERT_TRUE(operate("restore", storage(compress, file, dir.file("dest")), dir.file("dst")))
            << channel->getError();
        EXPECT_TRUE(tarEndedBeforeReport);
        EXPECT_EQ(sums(dir.file("dst")), sums(dir.file("src")));
        struct stat st {};
        ASSERT_EQ(stat(dir.file("dst/sub/big").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, tarUser.pw_uid);
    }
    // Only the paths asked for.
    ASSERT_TRUE(
        operate("restore", storage(true, "daily.tar.gz", dir.file("dest")), dir.file("dst2"), {"sub/big"}))
        << channel->getError();
    EXPECT_TRUE(std::filesystem::exists(dir.file("dst2/sub/big")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("dst2/a")));
    // A member name that tar would take for an option runs nothing.
    const std::string pwned = dir.file("dst2/pwned");
    EXPECT_FALSE(operate("restore", storage(true, "daily.tar.gz", dir.file("dest")), dir.file("dst2"),
                         {"--to-command=touch " + pwned}));
    EXPECT_FALSE(std::filesystem::exists(pwned));
    EXPECT_NE(channel->getError().find("Not found in archive"), std::string::npos) << channel->getError();
    // The wrong compression: tar's own message follows the status.
    EXPECT_FALSE(operate("restore", storage(false, "daily.tar.gz", dir.file("dest")), dir.file("dst2")));
    EXPECT_EQ(channel->getError().rfind("Tar Process returned with status code 2\n", 0), 0u)
        << channel->getError();
    EXPECT_TRUE(std::filesystem::exists(dir.file("dest/daily.tar.gz")));
    channel.reset();
    EXPECT_EQ(openDescriptors(), descriptors);
}

// The archive stays the storage account's, 0640, while tar writes it: tar's
// user never gets an inode of the storage. A sparse file is stored and
// restored as its data.
TEST_F(TarPeer, ArchiveOwnerAndModeHoldAndSparseFilesStaySparse) {
    mode_t mask = umask(022);
    const off_t hole = off_t(1) << 32;
    {
        UniqueFd sparse(open(dir.file("src/sub/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(sparse.valid());
        ASSERT_EQ(pwrite(sparse.get(), "end", 3, hole), 3);
    }
    auto make = [this](const std::string& statusName, Channels::Channel::FinishedCb report) {
        return TarKind::make(*this, statusName, std::move(report));
    };
    start(make, "backup", storage(false, "daily", dir.file("dest")), dir.file("src"), {"sub"});
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("dest/daily.tar").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, tarUser.pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_TRUE(finish("backup")) << channel->getError();
    ASSERT_EQ(stat(dir.file("dest/daily.tar").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, tarUser.pw_uid);
    EXPECT_EQ(st.st_gid, tarUser.pw_gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_LT(st.st_size, off_t(4) << 20);
    EXPECT_NE(qvtest::readFile(dir.file("dest/daily.tar.filelist")).find(" sub/sparse\n"), std::string::npos);

    ASSERT_TRUE(operate("restore", storage(false, "daily.tar", dir.file("dest")), dir.file("dst")))
        << channel->getError();
    ASSERT_EQ(stat(dir.file("dst/sub/sparse").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, hole + 3);
    EXPECT_LT(st.st_blocks, 8192);
}

// The inodes a process holds open, as (device, inode).
static std::set<std::pair<dev_t, ino_t>> heldInodes(pid_t pid) {
    std::set<std::pair<dev_t, ino_t>> held;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        struct stat st {};
        if (stat(e.path().c_str(), &st) == 0) held.insert({st.st_dev, st.st_ino});
    }
    return held;
}

// A process of the customer's that keeps every descriptor tar was given (as
// pidfd_getfd would take them from tar) holds no file of the storage: it
// holds up no report, and what it writes after the report changes nothing
// stored.
TEST_F(TarPeer, ACustomersProcessHoldsNoDescriptorOfTheStorage) {
    const std::string hold = dir.file("hold");
    std::filesystem::create_directory(hold);
    ASSERT_EQ(chmod(hold.c_str(), 0777), 0);
    ASSERT_EQ(mkfifo((hold + "/go").c_str(), 0666), 0);
    ASSERT_EQ(chmod((hold + "/go").c_str(), 0666), 0);
    const std::string bin = dir.file("bin");
    std::filesystem::create_directory(bin);
    ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
    // tar, then a holder in a session of its own with tar's descriptors,
    // which writes on its standard output when told to.
    const std::string stub =
        dir.write("bin/tar",
                  "#!/bin/sh\n/usr/bin/tar \"$@\"; rc=$?\n[ \"$1\" = -x ] && exec >/dev/null\n"
                  "/usr/bin/setsid /bin/sh -c 'echo $$ > " +
                      hold + "/pid.new; /bin/mv " + hold + "/pid.new " + hold + "/pid; read x < " + hold +
                      "/go; trap \"\" PIPE; for i in 1 2 3; do echo GARBAGE || "
                      "break; done; echo done > " +
                      hold + "/done' 2>/dev/null &\nexit $rc\n");
    ASSERT_EQ(chmod(stub.c_str(), 0755), 0);
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    struct PathBack {
        std::string path;
        ~PathBack() { setenv("PATH", path.c_str(), 1); }
    } back{path};

    // The holder's pid once it is there; then let it write and wait for it.
    auto holder = [&]() -> pid_t {
        WatcherPtr<EventWatcherTimer> tick(workerLoop->watchTimer(
            0.02, [](int) {}, true));
        pid_t pid = -1;
        EXPECT_TRUE(
            runUntil([&] { return (pid = std::atoi(qvtest::readFile(hold + "/pid").c_str())) > 0; }, 60));
        return pid;
    };
    auto release = [&] {
        WatcherPtr<EventWatcherTimer> tick(workerLoop->watchTimer(
            0.02, [](int) {}, true));
        UniqueFd go;
        ASSERT_TRUE(runUntil(
            [&] {
                go = UniqueFd(open((hold + "/go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
                return go.valid();
            },
            60));
        ASSERT_EQ(write(go.get(), "x\n", 2), 2);
        go.reset();
        ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(hold + "/done"); }, 60));
        std::filesystem::remove(hold + "/done");
        std::filesystem::remove(hold + "/pid");
    };
    auto storedInodes = [&] {
        std::set<std::pair<dev_t, ino_t>> stored;
        for (const auto& e : std::filesystem::directory_iterator(dir.file("dest"))) {
            struct stat st {};
            if (stat(e.path().c_str(), &st) == 0) stored.insert({st.st_dev, st.st_ino});
        }
        return stored;
    };
    auto holdsStorage = [&](pid_t pid) {
        for (const auto& inode : heldInodes(pid))
            if (storedInodes().count(inode)) return true;
        return false;
    };

    ASSERT_TRUE(operate("backup", storage(true, "daily", dir.file("dest")), dir.file("src"), {"a", "sub"}))
        << channel->getError();
    pid_t pid = holder();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(holdsStorage(pid));
    const std::string stored = sums(dir.file("dest"));
    release();
    EXPECT_EQ(sums(dir.file("dest")), stored);
    EXPECT_EQ(qvtest::readFile(dir.file("dest/daily.tar.gz.filelist")).find("GARBAGE"), std::string::npos);
    EXPECT_EQ(
        backuptest::runCommand("tar -tzf " + dir.file("dest/daily.tar.gz") + " >/dev/null 2>&1 && echo ok"),
        "ok\n");

    ASSERT_TRUE(operate("restore", storage(true, "daily.tar.gz", dir.file("dest")), dir.file("dst")))
        << channel->getError();
    pid = holder();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(holdsStorage(pid));
    release();
    EXPECT_EQ(qvtest::readFile(dir.file("dst/a")), "alpha\n");
}

// The daemon runs under umask 077; a customer's restore still gives the
// tree the modes tar run by her gives it.
TEST_F(TarPeer, ACustomersRestoreKeepsTheArchivesModes) {
    for (const char* d : {"src", "src/sub"}) ASSERT_EQ(chmod(dir.file(d).c_str(), 0755), 0);
    for (const char* f : {"src/a", "src/sub/big"}) ASSERT_EQ(chmod(dir.file(f).c_str(), 0644), 0);
    const mode_t mask = umask(077);
    const bool backedUp =
        operate("backup", storage(false, "modes", dir.file("dest")), dir.file("src"), {"a", "sub"});
    const bool restored =
        backedUp && operate("restore", storage(false, "modes.tar", dir.file("dest")), dir.file("dst"));
    umask(mask);
    ASSERT_TRUE(backedUp && restored) << channel->getError();
    for (const auto& [path, mode] : std::vector<std::pair<const char*, mode_t>>{
             {"dst/a", 0644}, {"dst/sub", 0755}, {"dst/sub/big", 0644}}) {
        struct stat st {};
        ASSERT_EQ(stat(dir.file(path).c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
        EXPECT_EQ(st.st_uid, tarUser.pw_uid) << path;
    }
}

// A customer who controls a directory on her storage path swaps her storage
// for a link to another customer's: her restore and her delete are refused
// and the other's archive stays.
TEST_F(TarPeer, AStoragePathThroughACustomersLinkIsRefused) {
    for (const char* d : {"store", "store/bob", "store/bob/tar", "store/alice", "store/alice/tar"})
        std::filesystem::create_directory(dir.file(d));
    ASSERT_EQ(chown(dir.file("store/bob/tar").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    ASSERT_EQ(chmod(dir.file("store/bob/tar").c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.file("store/alice/tar").c_str(), tarUser.pw_uid, tarUser.pw_gid), 0);
    // Her directory: tar's user is the customer.
    ASSERT_EQ(chown(dir.file("store/alice").c_str(), tarUser.pw_uid, tarUser.pw_gid), 0);
    // His archive, made by his own job.
    json his = storage(true, "daily", dir.file("store/bob/tar"));
    his["user"] = "nobody";
    ASSERT_TRUE(operate("backup", his, dir.file("src"), {"a"})) << channel->getError();
    const std::string bobs = sums(dir.file("store/bob/tar"));
    ASSERT_NE(bobs, "");

    // What she can do in her own directory, as she does it.
    const std::string swap = "cd " + dir.file("store/alice") + " && mv tar old && ln -s ../bob/tar tar";
    ASSERT_EQ(backuptest::runCommand("setpriv --reuid=" + std::to_string(tarUser.pw_uid) +
                                     " --regid=" + std::to_string(tarUser.pw_gid) +
                                     " --clear-groups sh -c '" + swap + " && echo ok'"),
              "ok\n");
    // The job's text: what the start threw, or the error of its report.
    auto refusal = [&](const std::string& kind, const std::string& name, const std::string& base) {
        try {
            if (operate(kind, storage(true, name, dir.file("store/alice/tar")), base, {"a"}))
                return std::string("ok");
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return channel->getError();
    };
    const std::string alices = dir.file("store/alice/tar");
    // Her job works as her: his store is closed to her, whatever her link.
    EXPECT_EQ(refusal("restore", "daily.tar.gz", dir.file("dst")),
              "Failed to open backup source file (" + alices + "/daily.tar.gz): Permission denied");
    EXPECT_EQ(refusal("delete", "daily.tar.gz", ""),
              "Failed to delete archive: Permission denied\nFailed to delete filelist: Permission denied");
    EXPECT_EQ(refusal("backup", "daily", dir.file("src")),
              "No write access to backup destination (" + alices + "): Permission denied");
    EXPECT_EQ(sums(dir.file("store/bob/tar")), bobs);
    EXPECT_FALSE(std::filesystem::exists(dir.file("dst/a")));

    // A name of hers that is a link to his archive is not followed either.
    std::filesystem::remove(alices);
    std::filesystem::rename(dir.file("store/alice/old"), alices);
    std::filesystem::create_symlink(dir.file("store/bob/tar/daily.tar.gz"), alices + "/daily.tar.gz");
    EXPECT_EQ(
        refusal("restore", "daily.tar.gz", dir.file("dst")),
        "Failed to open backup source file (" + alices + "/daily.tar.gz): Too many levels of symbolic links");
    EXPECT_EQ(refusal("delete", "daily.tar.gz", ""), "Failed to delete archive: Not a regular file");
    EXPECT_TRUE(std::filesystem::is_symlink(alices + "/daily.tar.gz"));
    EXPECT_EQ(sums(dir.file("store/bob/tar")), bobs);
    EXPECT_FALSE(std::filesystem::exists(dir.file("dst/a")));
}

static std::string mountNamespace() {
    char link[128];
    ssize_t n = readlink("/proc/thread-self/ns/mnt", link, sizeof(link));
    return n > 0 ? std::string(link, size_t(n)) : "";
}

// Leaves the thread's own mount namespace (and the tmpfs in it) for the one
// it had.
struct MountNamespaceBack {
    int fd;
    ~MountNamespaceBack() {
        EXPECT_EQ(setns(fd, CLONE_NEWNS), 0) << strerror(errno);
        close(fd);
    }
};

// A destination without room: the backup fails and leaves no partial file.
TEST_F(TarPeer, FullDestination) {
    const std::string before = mountNamespace();
    {
        MountNamespaceBack back{open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)};
        ASSERT_GE(back.fd, 0) << strerror(errno);
        if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        const std::string small = dir.file("small");
        std::filesystem::create_directory(small);
        ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << strerror(errno);
        ASSERT_EQ(chown(small.c_str(), tarUser.pw_uid, tarUser.pw_gid), 0);
        std::ofstream(dir.file("src/sub/big"), std::ios::binary) << backuptest::noise(2 << 20);
        EXPECT_FALSE(operate("backup", storage(false, "daily", small), dir.file("src")));
        // The daemon writes the archive and the file list: whichever of its
        // own writes meets the full disk first fails the run.
        const std::string error = channel->getError();
        EXPECT_TRUE(error.rfind("Failed to write the archive: No space left on device", 0) == 0 ||
                    error.rfind("Failed to write the file list: No space left on device", 0) == 0)
            << error;
        EXPECT_TRUE(std::filesystem::is_empty(small));
    }
    EXPECT_EQ(mountNamespace(), before);
}

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Tar, ChannelPeerSuite, ::testing::Types<TarKind>);
