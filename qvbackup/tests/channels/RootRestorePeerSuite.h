#pragma once

// The fixture of root's restores with the real tools: a customer (nobody)
// and her tree, root's files outside it, and each tool's channel and store.
#include "ChannelPeerSuite.h"
#include "Util/StringUtil.h"
#include "channels/Borg.h"
#include "channels/Restic.h"
#include "channels/Tar.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>

namespace {

using backuptest::ChannelFixture;

struct Tool {
    const char* name;
    std::function<std::unique_ptr<Channels::Channel>(ChannelFixture&, const std::string&,
                                                     Channels::Channel::FinishedCb)>
        make;
    std::function<json(ChannelFixture&, bool restore)> storage;
};

const Tool tools[] = {
    {"restic",
     [](ChannelFixture& f, const std::string& statusName, Channels::Channel::FinishedCb report) {
         Channels::Restic::resetVersionCheck();
         auto channel = std::make_unique<Channels::Restic>(7, statusName, std::move(report));
         channel->runDir = f.file("run") + "/";
         // nobody's store stands for the tools' account's own.
         channel->toolsAccount = "nobody";
         return std::unique_ptr<Channels::Channel>(std::move(channel));
     },
     [](ChannelFixture& f, bool) {
         return json{{"protocol", "local"},
                     {"path", f.file("store/repo")},
                     {"password", "repo-pass"},
                     {"user", "root"},
                     {"name", "latest"}};
     }},
    {"borg",
     [](ChannelFixture& f, const std::string& statusName, Channels::Channel::FinishedCb report) {
         auto channel = std::make_unique<Channels::Borg>(f.file("cache"), 7, statusName, std::move(report));
         channel->runDir = f.file("run") + "/";
         channel->toolsAccount = "nobody";
         return std::unique_ptr<Channels::Channel>(std::move(channel));
     },
     [](ChannelFixture& f, bool) {
         return json{{"protocol", "local"},
                     {"path", f.file("store/repo")},
                     {"password", "repo-pass"},
                     {"user", "root"},
                     {"name", "daily"}};
     }},
    {"tar",
     [](ChannelFixture&, const std::string& statusName, Channels::Channel::FinishedCb report) {
         auto channel = std::make_unique<Channels::Tar>(7, statusName, std::move(report));
         channel->transportAccount = "nobody";
         return std::unique_ptr<Channels::Channel>(std::move(channel));
     },
     [](ChannelFixture& f, bool restore) {
         return json{{"protocol", "local"},
                     {"path", f.file("store")},
                     {"name", restore ? "daily.tar" : "daily"},
                     {"compress", false},
                     {"user", "root"}};
     }},
};

class RootRestorePeer : public ChannelFixture {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        AgentFixture::SetUp();
        nobody = *getpwnam("nobody");
        chmod(dir.path().c_str(), 0755);
        for (const char* d : {"store", "run", "cache", "src", "src/sub", "outside", "cust"})
            std::filesystem::create_directory(file(d));
        ASSERT_EQ(chown(file("store").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
        std::ofstream(file("src/index.php")) << "new\n";
        std::ofstream(file("src/sub/file")) << "subfile\n";
        std::ofstream(file("src/suid")) << "#!/bin/sh\n";
        ASSERT_EQ(chmod(file("src/suid").c_str(), 06755), 0);
        ASSERT_EQ(mknod(file("src/dev").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        // Mostly hole.
        std::ofstream(file("src/sparse")) << "start";
        std::filesystem::resize_file(file("src/sparse"), 64 << 20);
        std::ofstream(file("outside/victim")) << "secret\n";
        ASSERT_EQ(mkdir(file("outside/rootdir").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(file("outside/secretdir").c_str(), 0700), 0);
        std::ofstream(file("outside/secretdir/index.php")) << "root's secret\n";
        ASSERT_EQ(chown(file("cust").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    }
    // The customer's own target, with the links a customer can plant.
    void plantTarget() {
        std::filesystem::remove_all(file("cust/dst"));
        std::filesystem::create_directory(file("cust/dst"));
        ASSERT_EQ(chown(file("cust/dst").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
        for (auto [link, to] :
             {std::pair{"cust/dst/index.php", "outside/victim"}, std::pair{"cust/dst/sub", "outside/rootdir"},
              std::pair{"cust/link", "outside/secretdir"}}) {
            std::filesystem::remove(file(link));
            ASSERT_EQ(symlink(file(to).c_str(), file(link).c_str()), 0);
            ASSERT_EQ(lchown(file(link).c_str(), nobody.pw_uid, nobody.pw_gid), 0);
        }
    }
    void outsideUnchanged() {
        EXPECT_EQ(qvtest::readFile(file("outside/victim")), "secret\n");
        EXPECT_TRUE(std::filesystem::is_empty(file("outside/rootdir")));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file("outside/secretdir")), {}), 1);
    }
    Make maker(const Tool& tool) {
        return [this, &tool](const std::string& statusName, Channels::Channel::FinishedCb report) {
            return tool.make(*this, statusName, std::move(report));
        };
    }
    // A fresh store of nobody's, and the tool's backup of paths below src.
    void backUpAfresh(const Tool& tool, const std::list<std::string>& paths) {
        std::filesystem::remove_all(file("store"));
        std::filesystem::create_directory(file("store"));
        ASSERT_EQ(chown(file("store").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
        if (std::string(tool.name) != "tar") {
            ASSERT_TRUE(operate(maker(tool), "init", tool.storage(*this, false))) << channel->getError();
        }
        ASSERT_TRUE(operate(maker(tool), "backup", tool.storage(*this, false), file("src"), paths))
            << channel->getError();
    }

    // Runs each tool that is present (a missing one fails under CI).
    template <typename F>
    void forEachTool(F&& body) {
        for (const Tool& tool : tools) {
            SCOPED_TRACE(tool.name);
            if (!qvtest::haveProgram(tool.name)) {
                if (qvtest::inCi()) ADD_FAILURE() << tool.name << " missing";
                continue;
            }
            body(tool);
            if (HasFatalFailure()) return;
        }
        Channels::Restic::resetVersionCheck();
    }
    // A fresh, empty directory of owner's, mode 0755.
    void freshDir(const std::string& path, uid_t owner) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directory(path);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        ASSERT_EQ(chown(path.c_str(), owner, owner == 0 ? 0 : nobody.pw_gid), 0);
    }
    json restoreOf(const Tool& tool) {
        json restore = tool.storage(*this, true);
        if (std::string(tool.name) == "restic") restore["name"] = channel->getArchiveName();
        return restore;
    }
    // Root's restic: init, then a backup of paths of base, through a
    // wrapper that waits at "backup" until the customer has made her moves
    // (swap). cacheBase, when given, holds restic's cache. True when both
    // went well.
    // Root's restic channel; cacheBase, when given, holds its cache.
    Make resticMaker(const std::string& cacheBase = {});
    bool resticBackupWhileSwapping(const json& storage, const std::string& base,
                                   const std::list<std::string>& paths, const std::function<void()>& swap,
                                   const std::string& cacheBase = {});
    // The customer's move: her entry at path becomes a link to root's
    // secret directory.
    void swapForSecret(const std::string& path) {
        rename(path.c_str(), (path + ".old").c_str());
        symlink(file("outside/secretdir").c_str(), path.c_str());
        lchown(path.c_str(), nobody.pw_uid, nobody.pw_gid);
    }
    std::string resticLs(const std::string& repo, const std::string& args) {
        return backuptest::runCommand("RESTIC_PASSWORD=repo-pass " + realRestic + " -r " + repo + " ls " +
                                      args + " 2>&1");
    }

    // A program that runs its arguments outside the contained tool (which
    // can reach no other namespace and write nothing of the test's): a
    // shell of the test's, behind a socket. Its exit status is theirs.
    // socat ends a connection half a second after the runner's end of
    // writing unless told otherwise, which on a busy machine is before a
    // command ends and says its status: the shell's own end ends it.
    std::string outsideRunner() {
        const std::string socketPath = file("outside.sock");
        outsideShell = std::make_unique<qvtest::ChildProcess>(
            std::vector<std::string>{"socat", "-t", std::to_string(int(qvtest::kReadyWait)),
                                     "UNIX-LISTEN:" + socketPath + ",fork", "EXEC:/bin/sh"});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(int(qvtest::kReadyWait));
        while (!std::filesystem::exists(socketPath) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(std::filesystem::exists(socketPath));
        const std::string runner = dir.write("runoutside",
                                             "#!/usr/bin/python3\n"
                                             "import shlex, socket, sys\n"
                                             "s = socket.socket(socket.AF_UNIX)\n"
                                             "s.connect('" +
                                                 socketPath +
                                                 "')\n"
                                                 "s.sendall((shlex.join(sys.argv[1:]) + "
                                                 "'; echo \"rc=$?\"\\n').encode())\n"
                                                 "s.shutdown(socket.SHUT_WR)\n"
                                                 "out = b''\n"
                                                 "while data := s.recv(4096): out += data\n"
                                                 "text = out.decode()\n"
                                                 "at = text.rfind('rc=')\n"
                                                 "sys.stdout.write(text[:max(at, 0)])\n"
                                                 "sys.exit(int(text[at + 3:]) if at >= 0 else 99)\n");
        EXPECT_EQ(chmod(runner.c_str(), 0755), 0);
        return runner;
    }

    struct passwd nobody {};
    std::string realRestic;
    std::unique_ptr<qvtest::ChildProcess> outsideShell;
};

// The kernel's file capabilities, as setcap writes them: CAP_SETUID,
// permitted and effective.
inline void giveSetuidCapability(const std::string& path) {
    struct vfs_cap_data cap {};
    cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    cap.data[0].permitted = 1u << CAP_SETUID;
    ASSERT_EQ(setxattr(path.c_str(), "security.capability", &cap, XATTR_CAPS_SZ_2, 0), 0) << strerror(errno);
}

inline bool hasCapabilities(const std::string& path) {
    return lgetxattr(path.c_str(), "security.capability", nullptr, 0) > 0;
}

inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

inline uid_t ownerOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

// Sets a directory's times well before any restore.
inline void ageDir(const std::string& path) {
    const struct timespec old[2] = {{1577836800, 0}, {1577836800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
}

// A POSIX ACL as the kernel keeps it in its attribute: (tag, perm, id of a
// named user or group).
inline std::string aclValue(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
    std::string value;
    auto put = [&value](const void* p, size_t n) { value.append(static_cast<const char*>(p), n); };
    const uint32_t version = 2;
    put(&version, 4);
    for (auto [tag, perm, id] : entries) {
        // The kernel keeps no id on the entries that name none.
        if (tag != 0x02 && tag != 0x08) id = uint32_t(-1);
        put(&tag, 2);
        put(&perm, 2);
        put(&id, 4);
    }
    return value;
}

inline std::string xattrOf(const std::string& path, const char* name) {
    char buffer[4096];
    ssize_t n = lgetxattr(path.c_str(), name, buffer, sizeof(buffer));
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

// Whether every named user's and group's entry grants at most perm.
inline bool namedEntriesWithin(const std::string& acl, uint16_t perm) {
    for (size_t off = 4; off + 8 <= acl.size(); off += 8) {
        uint16_t tag, p;
        memcpy(&tag, acl.data() + off, 2);
        memcpy(&p, acl.data() + off + 2, 2);
        if ((tag == 0x02 || tag == 0x08) && (p & ~perm)) return false;
    }
    return true;
}

// Leaves the thread's own mount namespace (and what was mounted in it) for
// the one it had.
struct BackToTheMountNamespace {
    int fd;
    ~BackToTheMountNamespace() {
        EXPECT_EQ(setns(fd, CLONE_NEWNS), 0) << strerror(errno);
        close(fd);
    }
};

}  // namespace
