// Restic over sftp and borg over ssh:// against a private sshd with key
// logins, the tools and ssh running as nobody. The first host key met is
// kept; once the server's key changes, the next run fails.
#include "ChannelPeerSupport.h"
#include "Util/StringUtil.h"
#include "channels/Borg.h"
#include "channels/Restic.h"

#include "Util/UniqueFd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// The repository target's ssh command, as the channels build it.
struct SshCommand : Channels::RepoChannelBase {
    using RepoChannelBase::sshCommandBase;
};

class SshRepoPeer : public backuptest::ChannelFixture {
protected:
    void SetUp() override {
        for (const char* program : {"ssh", "ssh-keygen", "restic", "borg"}) QV_REQUIRE_PROGRAM(program);
        if (access("/usr/sbin/sshd", X_OK) != 0) {
            if (qvtest::inCi()) FAIL() << "sshd is not installed";
            GTEST_SKIP() << "sshd is not installed (scripts/install-deps)";
        }
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        mkdir("/run/sshd", 0755);
        AgentFixture::SetUp();
        Channels::Restic::resetVersionCheck();
        nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        chmod(dir.path().c_str(), 0755);
        for (const char* d : {"run", "known", "store", "src", "src/sub", "dst", "cache"}) {
            std::filesystem::create_directory(dir.file(d));
            ASSERT_EQ(chown(dir.file(d).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        chmod(dir.file("run").c_str(), 0777);
        ASSERT_EQ(chown(dir.file("known").c_str(), 0, 0), 0);
        std::ofstream(dir.file("src/a")) << "alpha\n";
        std::ofstream(dir.file("src/-x")) << "a name that looks like an option\n";
        std::ofstream(dir.file("src/sub/b")) << std::string(100000, 'b');
        std::ofstream(dir.file("src/skipped")) << "not selected\n";
        for (const char* key : {"userkey", "hostkey", "otherhostkey"})
            backuptest::runCommand("ssh-keygen -q -t ed25519 -N '' -f " + dir.file(key));
        std::filesystem::copy_file(dir.file("userkey.pub"), dir.file("authorized_keys"));
        userKey = qvtest::readFile(dir.file("userkey"));
        port = qvtest::freeLoopbackPort();
        startSshd("hostkey");
    }
    void TearDown() override {
        channel.reset();
        sshd.reset();
        Channels::Restic::resetVersionCheck();
        ChannelFixture::TearDown();
    }
    void startSshd(const std::string& hostKey, bool passwords = false,
                   const std::string& listen = "127.0.0.1") {
        sshd.reset();
        std::ofstream(dir.file("sshd_config"))
            << "Port " << port << "\nListenAddress " << listen << "\nHostKey " << dir.file(hostKey)
            << "\nPidFile " << dir.file("sshd.pid") << "\nAuthorizedKeysFile " << dir.file("authorized_keys")
            << "\nPasswordAuthentication " << (passwords ? "yes" : "no") << "\nPermitRootLogin "
            << (passwords ? "yes" : "prohibit-password")
            << "\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nSubsystem sftp internal-sftp\n";
        sshd = std::make_unique<qvtest::ChildProcess>(
            std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", dir.file("sshd_config")});
        ASSERT_TRUE(sshd->waitFor("Server listening on " + listen + " ", qvtest::kReadyWait))
            << sshd->output();
    }
    json storage(const std::string& repo, const std::string& name) {
        return {{"protocol", "ssh/sftp"},
                {"host", host},
                {"port", port},
                {"path", dir.file("store/" + repo)},
                {"password", "repo-pass"},
                {"user", "nobody"},
                {"name", name},
                {"auth", {{"user", "root"}, {"key", userKey}}}};
    }
    // One operation to its single report.
    bool operate(const std::string& tool, const std::string& kind, const json& target,
                 const std::list<std::string>& paths = {}, const std::string& base = {}) {
        auto make = [&](const std::string& statusName,
                        Channels::Channel::FinishedCb report) -> std::unique_ptr<Channels::Channel> {
            if (tool == "restic") {
                auto r = std::make_unique<Channels::Restic>(7, statusName, std::move(report));
                r->runDir = dir.file("run") + "/";
                r->knownHostsDir = dir.file("known") + "/";
                r->sshConnectTimeout = connectTimeout;
                return r;
            }
            auto b = std::make_unique<Channels::Borg>(dir.file("cache"), 7, statusName, std::move(report));
            b->runDir = dir.file("run") + "/";
            b->knownHostsDir = dir.file("known") + "/";
            b->rootCacheBaseDir = dir.file("rootcache") + "/";
            b->sshConnectTimeout = connectTimeout;
            return b;
        };
        SCOPED_TRACE(tool);
        return ChannelFixture::operate(
            make, kind, target, base.empty() ? dir.file(kind == "restore" ? "dst" : "src") : base, paths);
    }

    // A whole backup and restore of some of src through the tool.
    void roundTrip(const std::string& tool) {
        SCOPED_TRACE(tool);
        ASSERT_TRUE(operate(tool, "init", storage(tool, ""))) << channel->getError();
        ASSERT_TRUE(operate(tool, "backup", storage(tool, "daily"), {"-x", "a", "sub"}))
            << channel->getError();
        const std::string archive = channel->getArchiveName();
        std::filesystem::remove_all(dir.file("dst"));
        std::filesystem::create_directory(dir.file("dst"));
        ASSERT_EQ(chown(dir.file("dst").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ASSERT_TRUE(operate(tool, "restore", storage(tool, archive))) << channel->getError();
        std::string want;
        std::istringstream lines(sums(dir.file("src")));
        for (std::string line; std::getline(lines, line);)
            if (line.find("./skipped") == std::string::npos) want += line + "\n";
        const std::string got = sums(dir.file("dst"));
        EXPECT_EQ(got, want);
        EXPECT_NE(got.find("./-x"), std::string::npos) << got;
    }

    struct passwd* nobody = nullptr;
    std::string host = "127.0.0.1";
    int port = 0;
    int connectTimeout = 60;
    std::string userKey;
    std::unique_ptr<qvtest::ChildProcess> sshd;
};

TEST_F(SshRepoPeer, KeyLoginsWorkUntilTheHostKeyChanges) {
    const std::string known = dir.file("known/known_hosts.nobody");
    for (const std::string tool : {"restic", "borg"}) {
        roundTrip(tool);
        if (HasFatalFailure()) return;
    }
    // The first key met was kept for the user, privately.
    struct stat st {};
    ASSERT_EQ(stat(known.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    const std::string kept = qvtest::readFile(known);
    backuptest::runCommand("ssh-keygen -F '[127.0.0.1]:" + std::to_string(port) + "' -f " + known);
    EXPECT_TRUE(sshd->waitFor("Accepted publickey for root", qvtest::kReadyWait));

    startSshd("otherhostkey");
    for (const std::string tool : {"restic", "borg"}) {
        SCOPED_TRACE(tool);
        EXPECT_FALSE(operate(tool, "backup", storage(tool, "again"), {"a"}));
        // The tool's own line names the broken connection (ssh's reason
        // reaches it or not, depending on timing); that no login took place
        // is checked on the server below.
        const char* status = tool == "restic" ? "Restic process returned with status code 1 (jobId: 7)\n"
                                              : "Borg process returned with status code 2 (jobId: 7)\n";
        EXPECT_EQ(channel->getError().rfind(status, 0), 0u) << channel->getError();
    }
    EXPECT_EQ(qvtest::readFile(known), kept);
    // Both reached the server and left before logging in.
    EXPECT_TRUE(sshd->waitFor("[preauth]", qvtest::kReadyWait, 2)) << sshd->output();
    EXPECT_EQ(sshd->output().find("Accepted publickey"), std::string::npos) << sshd->output();
}

// An IPv6 storage host: the repository URLs carry it in brackets, ssh gets
// the bare address, and the host key is kept under it.
TEST_F(SshRepoPeer, RoundTripsOverIPv6) {
    UniqueFd probe(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (!probe.valid() || bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        GTEST_SKIP() << "no IPv6 loopback";
    port = ntohs(address.sin6_port);
    probe.reset();
    startSshd("hostkey", false, "::1");
    host = "[::1]";
    for (const std::string tool : {"restic", "borg"}) {
        roundTrip(tool);
        if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(sshd->waitFor("Accepted publickey for root from ::1", qvtest::kReadyWait)) << sshd->output();
    const std::string known = dir.file("known/known_hosts.nobody");
    backuptest::runCommand("ssh-keygen -F '[::1]:" + std::to_string(port) + "' -f " + known);
}

// A host that takes the connection and never says a word ends the run
// after ssh's connect time-out, not after the tool's four hours.
// Root's restic backs up from its private mount namespace, where the way to
// a base below the customer's directory is covered: ssh, its key file, the
// known hosts and the cache stay within reach.
TEST_F(SshRepoPeer, RootResticReachesItsStorageFromThePinnedDirectory) {
    json target = storage("restic", "");
    target["user"] = "root";
    ASSERT_TRUE(operate("restic", "init", target)) << channel->getError();
    target["name"] = "daily";
    ASSERT_TRUE(operate("restic", "backup", target, {"b"}, dir.file("src/sub"))) << channel->getError();
    target["name"] = channel->getArchiveName();
    ASSERT_TRUE(operate("restic", "restore", target)) << channel->getError();
    EXPECT_EQ(qvtest::readFile(dir.file("dst/b")), std::string(100000, 'b'));
}

// A hand-made archive in her own repository, which root's borg reaches over
// ssh with her login, is judged as what others wrote: restored by root into
// her directory, her set-uid file of root's lands as hers without its bit;
// into a directory of root's, it does not land.
TEST_F(SshRepoPeer, RootBorgRestoreFromHerRepositoryBringsNoSetId) {
    json target = storage("borg", "");
    ASSERT_TRUE(operate("borg", "init", target)) << channel->getError();
    const std::string script = R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w') as t:
    info = tarfile.TarInfo('id')
    info.mode, info.uid, info.gid, info.size = 0o4755, 0, 0, 10
    t.addfile(info, io.BytesIO(b'#!/bin/sh\n'))
)";
    std::ofstream(dir.file("craft.py")) << script;
    const std::string crafted = dir.file("crafted.tar");
    backuptest::runCommand("/usr/bin/python3 " + dir.file("craft.py") + " " + crafted);
    const std::string out = backuptest::runCommand(
        "BORG_PASSPHRASE=repo-pass BORG_RELOCATED_REPO_ACCESS_IS_OK=yes BORG_BASE_DIR=" + dir.file("import") +
        " borg import-tar " + dir.file("store/borg") + "::crafted " + crafted + " 2>&1; echo rc=$?");
    ASSERT_NE(out.find("rc=0"), std::string::npos) << out;
    target["user"] = "root";
    target["name"] = "crafted";
    const std::string landing = dir.file("rootdst");
    ASSERT_EQ(mkdir(landing.c_str(), 0755), 0);
    EXPECT_FALSE(operate("borg", "restore", target, {}, landing));
    EXPECT_NE(channel->getError().find("'id': it would be root's where others write"), std::string::npos)
        << channel->getError();
    EXPECT_TRUE(std::filesystem::is_empty(landing));
    ASSERT_TRUE(operate("borg", "restore", target)) << channel->getError();
    struct stat st {};
    ASSERT_EQ(lstat(dir.file("dst/id").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Leaves the thread's own mount namespace (and what was mounted in it) for
// the one it had.
struct LeaveTheMountNamespace {
    int fd;
    ~LeaveTheMountNamespace() {
        EXPECT_EQ(setns(fd, CLONE_NEWNS), 0) << strerror(errno);
        close(fd);
    }
};

inline uid_t ownerOfEntry(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

// What root restores from her repository (storage she shapes) lands as the
// target's owner or not at all: into a directory of root's nothing lands
// (her file of holes would be root's, read whole by every later root
// backup, as root's own files are trusted); into her directory, nothing
// goes into another account's directory in it.
TEST_F(SshRepoPeer, WhatRootRestoresFromHerRepositoryLandsAsTheTargetOwnersOrNotAtAll) {
    std::filesystem::create_directory(dir.file("src/proj"));
    std::ofstream(dir.file("src/proj/evil.php")) << "<?php evil();\n";
    std::ofstream(dir.file("src/holes")) << "x";
    std::filesystem::resize_file(dir.file("src/holes"), 8 << 20);
    // getpwnam's record is overwritten by the next call.
    const uid_t herUid = nobody->pw_uid;
    const gid_t herGid = nobody->pw_gid;
    ASSERT_NE(getpwnam("daemon"), nullptr);
    const uid_t daemonUid = getpwnam("daemon")->pw_uid;
    for (const std::string tool : {"restic", "borg"}) {
        SCOPED_TRACE(tool);
        ASSERT_TRUE(operate(tool, "init", storage(tool, ""))) << channel->getError();
        ASSERT_TRUE(operate(tool, "backup", storage(tool, "daily"), {"a", "proj", "holes"}))
            << channel->getError();
        json target = storage(tool, channel->getArchiveName());
        target["user"] = "root";

        const std::string rootDst = dir.file("rootdst");
        std::filesystem::remove_all(rootDst);
        ASSERT_EQ(mkdir(rootDst.c_str(), 0755), 0);
        EXPECT_FALSE(operate(tool, "restore", target, {}, rootDst));
        EXPECT_NE(channel->getError().find("it would be root's where others write"), std::string::npos)
            << channel->getError();
        EXPECT_TRUE(std::filesystem::is_empty(rootDst));
        // Over another account's directory in root's: refused for that.
        ASSERT_EQ(mkdir((rootDst + "/proj").c_str(), 0755), 0);
        ASSERT_EQ(chown((rootDst + "/proj").c_str(), daemonUid, daemonUid), 0);
        EXPECT_FALSE(operate(tool, "restore", target, {"proj"}, rootDst));
        EXPECT_NE(channel->getError().find("'proj': it would land in another account's directory"),
                  std::string::npos)
            << channel->getError();
        EXPECT_TRUE(std::filesystem::is_empty(rootDst + "/proj"));
        std::filesystem::remove(rootDst + "/proj");

        const std::string herDst = dir.file("herdst");
        std::filesystem::remove_all(herDst);
        ASSERT_EQ(mkdir(herDst.c_str(), 0755), 0);
        ASSERT_EQ(chown(herDst.c_str(), herUid, herGid), 0);
        ASSERT_EQ(mkdir((herDst + "/proj").c_str(), 0755), 0);
        ASSERT_EQ(chown((herDst + "/proj").c_str(), daemonUid, daemonUid), 0);
        EXPECT_FALSE(operate(tool, "restore", target, {}, herDst));
        EXPECT_NE(channel->getError().find("'proj': it would land in another account's directory"),
                  std::string::npos)
            << channel->getError();
        EXPECT_TRUE(std::filesystem::is_empty(herDst + "/proj"));
        EXPECT_EQ(ownerOfEntry(herDst + "/proj"), daemonUid);
        EXPECT_EQ(qvtest::readFile(herDst + "/a"), "alpha\n");
        for (const char* name : {"a", "holes"}) EXPECT_EQ(ownerOfEntry(herDst + "/" + name), herUid) << name;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().find(".qvbackup-restore."), std::string::npos) << e.path();
    }
}

// Her gigabyte of one repeated byte is a few kilobytes in her repository:
// restored by root into a directory of root's, it stops at the room the
// target's owner has, wherever it lands, and leaves nothing behind.
TEST_F(SshRepoPeer, HerRepeatedBytesRestoredByRootStopAtTheRoomLeft) {
    std::ofstream(dir.file("src/same")) << std::string(48 << 20, 'x');
    LeaveTheMountNamespace back{open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(back.fd, 0) << strerror(errno);
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    const std::string small = dir.file("small");
    std::filesystem::create_directory(small);
    ASSERT_EQ(mount("qvtest", small.c_str(), "tmpfs", 0, "size=24m,mode=0755"), 0) << strerror(errno);
    for (const std::string tool : {"restic", "borg"}) {
        SCOPED_TRACE(tool);
        ASSERT_TRUE(operate(tool, "init", storage(tool, ""))) << channel->getError();
        ASSERT_TRUE(operate(tool, "backup", storage(tool, "daily"), {"same"})) << channel->getError();
        json target = storage(tool, channel->getArchiveName());
        target["user"] = "root";
        EXPECT_FALSE(operate(tool, "restore", target, {}, small));
        EXPECT_NE(
            channel->getError().find("Failed to restore: no space left on device for the target's owner"),
            std::string::npos)
            << channel->getError();
        EXPECT_TRUE(std::filesystem::is_empty(small));
        std::filesystem::remove_all(dir.file("store/" + tool));
    }
}

TEST_F(SshRepoPeer, SilentHostEndsTheRunAfterTheConnectTimeOut) {
    UniqueFd silent(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(silent.valid());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes the handshakes; nobody ever accepts or answers.
    ASSERT_EQ(listen(silent.get(), 8), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    connectTimeout = 2;
    for (const std::string tool : {"restic", "borg"}) {
        SCOPED_TRACE(tool);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(operate(tool, "backup", storage(tool, "daily"), {"a"}));
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(2));
    }
}

// The password mode's ssh asks for no password once the host key changed:
// ssh's password prompts go to an askpass stand-in that counts them.
TEST_F(SshRepoPeer, NoPasswordPromptAfterTheHostKeyChanges) {
    startSshd("hostkey", true);
    const std::string asked = dir.file("asked");
    const std::string askpass =
        dir.write("askpass", "#!/bin/sh\necho x >> " + asked + "\necho wrong-password\n");
    ASSERT_EQ(chmod(askpass.c_str(), 0755), 0);
    json target = storage("r", "");
    target["auth"] = {{"user", "root"}, {"password", "s3cret-ssh"}};
    SshCommand ssh;
    ssh.readRepoTarget(target);
    ssh.knownHostsDir = dir.file("known") + "/";
    std::string keyFile;
    const std::string command = ssh.sshCommandBase(7, nobody->pw_uid, nobody->pw_gid, keyFile);
    EXPECT_EQ(keyFile, "");
    const std::string wrapper = "'/usr/lib/quelvane/qvbackup' '--sshpass' '--' ";
    ASSERT_EQ(command.rfind(wrapper, 0), 0u) << command;
    std::vector<std::string> argv = {"env", "SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force"};
    // Each word is single-quoted for the tools' word splitters.
    for (const std::string& word :
         StringUtil::split<std::vector<std::string>>(command.substr(wrapper.size()), " "))
        argv.push_back(word.substr(1, word.size() - 2));
    argv.insert(argv.end(),
                {"-o", "NumberOfPasswordPrompts=1", "-p", std::to_string(port), "root@127.0.0.1", "true"});

    qvtest::CommandResult first = qvtest::run(argv);
    EXPECT_EQ(first.exitCode, 255) << first.err;
    EXPECT_EQ(qvtest::readFile(asked), "x\n");  // the first key met is taken, then a password asked for

    startSshd("otherhostkey", true);
    qvtest::CommandResult second = qvtest::run(argv);
    EXPECT_EQ(second.exitCode, 255);
    EXPECT_NE(second.err.find("Host key verification failed"), std::string::npos) << second.err;
    EXPECT_EQ(qvtest::readFile(asked), "x\n");
}

// Root's restore of her hand-made archive from storage she reaches: a link
// to the known hosts directory, then a file "known_hosts.root" through it.
// Root's known hosts stay as they were (every later root job over ssh would
// fail, or trust her server), and so does root's borg base: the restore's
// was its own, and is gone with it.
TEST_F(SshRepoPeer, ARootRestoreLeavesRootsKnownHostsAndBorgBaseAsTheyWere) {
    QV_REQUIRE_PROGRAM("python3");
    json target = storage("borgk", "");
    target["user"] = "root";
    ASSERT_TRUE(operate("borg", "init", target)) << channel->getError();
    const std::string script =
        "import io, sys, tarfile\n"
        "with tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT) as t:\n"
        "    d = tarfile.TarInfo('web'); d.type, d.mode = tarfile.DIRTYPE, 0o755; t.addfile(d)\n"
        "    l = tarfile.TarInfo('web/k'); l.type, l.linkname = tarfile.SYMTYPE, sys.argv[2]; t.addfile(l)\n"
        "    data = b'[her.example]:22 ssh-ed25519 AAAA\\n'\n"
        "    f = tarfile.TarInfo('web/k/known_hosts.root'); f.size = len(data)\n"
        "    t.addfile(f, io.BytesIO(data))\n";
    std::ofstream(dir.file("craft.py")) << script;
    const std::string out = backuptest::runCommand(
        "/usr/bin/python3 " + dir.file("craft.py") + " " + dir.file("k.tar") + " " + dir.file("known") +
        " && BORG_PASSPHRASE=repo-pass BORG_BASE_DIR=" + dir.file("importbase") + " borg import-tar " +
        dir.file("store/borgk") + "::daily " + dir.file("k.tar") + " 2>&1; echo rc=$?");
    ASSERT_NE(out.find("rc=0"), std::string::npos) << out;
    const std::string known = dir.file("known/known_hosts.root");
    const std::string kept = qvtest::readFile(known);
    ASSERT_NE(kept.find("ssh-ed25519"), std::string::npos);
    const std::string base = "cd " + dir.file("rootcache") + " && find . | sort";
    const std::string before = backuptest::runCommand(base);
    ASSERT_NE(before.find("./0/borg/.config/borg/security"), std::string::npos) << before;
    target["name"] = "daily";
    EXPECT_FALSE(operate("borg", "restore", target));
    EXPECT_EQ(qvtest::readFile(known), kept);
    EXPECT_EQ(backuptest::runCommand(base), before);
}

}  // namespace
