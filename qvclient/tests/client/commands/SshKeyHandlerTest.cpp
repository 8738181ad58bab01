#include "client/commands/SshKeyHandler.h"

#include "SshKeyTestSupport.h"
#include "Util/Log.h"
#include "client/commands/AuthorizedKey.h"
#include "client/commands/KeyFileRewrite.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;
using clienttest::SshKeyFixture;

namespace {

const std::string skhKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOtest laptop@home";
const std::string skhOther = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ other@home";
const std::string skhThird = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIthird third@home";

struct stat skhStat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

size_t skhFiles(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

std::string skhId(const json& entry) {
    return AuthorizedKey::fromJson(entry).id();
}

}  // namespace

class SshKeyHandlerTest : public SshKeyFixture {};

TEST_F(SshKeyHandlerTest, ListsTheEntriesOfTheFile) {
    // No file: nothing, and "user" is not even needed.
    EXPECT_EQ(call(&SshKeyHandler::list, "QV.ssh.key.list", {{"path", home}}),
              json({{"success", true}, {"data", json::array()}}));
    writeKeyFile("#!QV laptop\n# mine\nno-pty " + skhKey + "\n\n#!QV lost\nnot-a-key\n" + skhOther);
    const json expected = {
        {"success", true},
        {"data",
         {{{"comment", "laptop"},
           {"identifier", AuthorizedKey::fromLine("no-pty " + skhKey, "laptop").id()},
           {"key", skhKey},
           {"options", {{"no-pty", true}}}},
          {{"identifier", AuthorizedKey::fromLine(skhOther, "").id()}, {"key", skhOther}}}}};
    EXPECT_EQ(call(&SshKeyHandler::list, "QV.ssh.key.list", payload()), expected);
    EXPECT_EQ(log.matching("ignoring invalid line found in authorized_keys file '" + keyFile() + "'").size(),
              1u);

    EXPECT_EQ(call(&SshKeyHandler::list, "QV.ssh.key.list", {{"path", home}}),
              json({{"success", false}, {"detail", "Error while reading authorized_keys file."}}));
    EXPECT_EQ(log.matching("Error while reading authorized_keys file: ").size(), 1u) << log.all();
    // The customer's own file, which the customer made unreadable.
    chmod(keyFile().c_str(), 0);
    EXPECT_EQ(call(&SshKeyHandler::list, "QV.ssh.key.list", payload()),
              json({{"success", false}, {"detail", "Failed to open authorized_keys file."}}));
    EXPECT_EQ(
        log.matching("Failed to open authorized_keys file (" + keyFile() + "): Permission denied").size(),
        1u);
}

TEST_F(SshKeyHandlerTest, AddCreatesTheDirectoryAndFileForTheUser) {
    const json entry = {{"key", skhKey}, {"comment", "laptop"}, {"options", {{"command", "echo hi"}}}};
    EXPECT_EQ(call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", entry}})),
              json({{"success", true}}));
    const struct stat dir = skhStat(home + "/.ssh");
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    EXPECT_EQ(dir.st_uid, user.uid());
    EXPECT_EQ(dir.st_gid, user.gid());
    const struct stat file = skhStat(keyFile());
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(file.st_uid, user.uid());
    EXPECT_EQ(file.st_gid, user.gid());
    EXPECT_EQ(qvtest::readFile(keyFile()), "#!QV laptop\ncommand=\"echo hi\" " + skhKey + "\n");

    // The same entry again stays one entry.
    EXPECT_EQ(call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", entry}})),
              json({{"success", true}}));
    EXPECT_EQ(qvtest::readFile(keyFile()), "#!QV laptop\ncommand=\"echo hi\" " + skhKey + "\n");
    // A different key is another entry.
    const json other = {{"key", skhOther}, {"comment", "desk"}};
    EXPECT_EQ(call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", other}})),
              json({{"success", true}}));
    const json listed = call(&SshKeyHandler::list, "QV.ssh.key.list", payload());
    ASSERT_EQ(listed["data"].size(), 2u);
    EXPECT_EQ(listed["data"][0]["identifier"], skhId(entry));
    EXPECT_EQ(listed["data"][1]["identifier"], skhId(other));
    EXPECT_EQ(call(&SshKeyHandler::remove, "QV.ssh.key.del", payload({{"ident", skhId(other)}})),
              json({{"success", true}}));
    EXPECT_EQ(call(&SshKeyHandler::remove, "QV.ssh.key.del", payload({{"ident", skhId(entry)}})),
              json({{"success", true}}));
    EXPECT_EQ(qvtest::readFile(keyFile()), "");
    EXPECT_EQ(skhStat(keyFile()).st_uid, user.uid());
}

// The same key (type and key data) sent again replaces its entry, options
// and comment included: appended, the earlier line stood first and sshd
// used it, so a restriction sent later did nothing. Earlier copies of the
// key go too, and every other line stays.
TEST_F(SshKeyHandlerTest, SameKeyAgainReplacesItsEntryOptionsAndCommentIncluded) {
    writeKeyFile("# mine\n#!QV old\n" + skhKey + "\n" + skhOther + "\nfrom=\"10.0.0.0/8\" " + skhKey +
                 " copy\n");
    const json restricted = {
        {"key", skhKey}, {"comment", "laptop"}, {"options", {{"no-pty", true}, {"from", "10.0.0.1"}}}};
    EXPECT_EQ(call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", restricted}})),
              json({{"success", true}}));
    EXPECT_EQ(qvtest::readFile(keyFile()),
              "# mine\n#!QV laptop\nfrom=\"10.0.0.1\",no-pty " + skhKey + "\n" + skhOther + "\n");
    // The same key with its own comment after the data is still that key.
    const json renamed = {{"key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOtest elsewhere"}};
    EXPECT_EQ(call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", renamed}})),
              json({{"success", true}}));
    EXPECT_EQ(qvtest::readFile(keyFile()),
              "# mine\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOtest elsewhere\n" + skhOther + "\n");
}

// Lines that sshd reads as that key behind options, however the options
// field is set off from it (a tab ends it as a space does) and whatever its
// quoted values hold: the key sent again replaces each, so no earlier
// unrestricted line stands first.
TEST_F(SshKeyHandlerTest, SameKeyBehindAnyOptionsFieldIsReplaced) {
    const json restricted = {{"key", skhKey}, {"options", {{"no-pty", true}}}};
    for (const std::string& line : {"no-pty\t" + skhKey + " tabbed", "\tno-pty \t " + skhKey,
                                    "command=\"echo a\tb " + skhKey + "\"\t" + skhKey,
                                    "from=\"10.0.0.1\",command=\"x y\"  " + skhKey + " " + skhOther}) {
        SCOPED_TRACE(line);
        writeKeyFile(line + "\n" + skhOther + "\n");
        EXPECT_EQ(call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", restricted}})),
                  json({{"success", true}}));
        EXPECT_EQ(qvtest::readFile(keyFile()), "no-pty " + skhKey + "\n" + skhOther + "\n");
    }
}

// Two different keys whose identifiers collide (36 bits: the comments below
// were found by trying comments): the second is added beside the first, never
// in its place.
TEST_F(SshKeyHandlerTest, DifferentKeyWithACollidingIdentifierNeverReplacesAnother) {
    const json first = {{"key", skhKey}, {"comment", "a509496"}};
    const json second = {{"key", skhOther}, {"comment", "b671497"}};
    ASSERT_EQ(skhId(first), skhId(second));
    EXPECT_EQ(call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", first}})),
              json({{"success", true}}));
    EXPECT_EQ(call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", second}})),
              json({{"success", true}}));
    EXPECT_EQ(qvtest::readFile(keyFile()), "#!QV a509496\n" + skhKey + "\n#!QV b671497\n" + skhOther + "\n");
}

TEST_F(SshKeyHandlerTest, EditAndDeleteKeepEveryUnmanagedByte) {
    const std::string mine = "# mine\r\n\n   \nbroken line\ncommand=\"a b\"   " + skhOther + "\r\n";
    writeKeyFile(mine + "#!QV laptop\n" + skhKey + "\n# tail, no newline", 0640);
    const json old = {{"key", skhKey}, {"comment", "laptop"}};
    const json next = {{"key", skhKey}, {"comment", "desk"}, {"options", {{"from", {"10.0.0.1"}}}}};
    EXPECT_EQ(call(&SshKeyHandler::edit, "QV.ssh.key.edit", payload({{"new", next}, {"ident", skhId(old)}})),
              json({{"success", true}}));
    EXPECT_EQ(qvtest::readFile(keyFile()),
              mine + "#!QV desk\nfrom=\"10.0.0.1\" " + skhKey + "\n# tail, no newline");
    const struct stat edited = skhStat(keyFile());
    EXPECT_EQ(edited.st_mode & 07777, 0640u);
    EXPECT_EQ(edited.st_uid, user.uid());
    EXPECT_EQ(call(&SshKeyHandler::remove, "QV.ssh.key.del", payload({{"ident", skhId(next)}})),
              json({{"success", true}}));
    EXPECT_EQ(qvtest::readFile(keyFile()), mine + "# tail, no newline");
    EXPECT_EQ(skhFiles(home + "/.ssh"), 1u);
}

TEST_F(SshKeyHandlerTest, UnknownIdentifierIsNotFoundAndKeepsTheFile) {
    const std::string content = "#!QV laptop\n" + skhKey + "\n";
    writeKeyFile(content, 0644);
    const struct stat before = skhStat(keyFile());
    const json notFound = {
        {"success", false}, {"detail", "Key not found in authorized_keys file"}, {"httpStatus", 404}};
    EXPECT_EQ(call(&SshKeyHandler::edit, "QV.ssh.key.edit",
                   payload({{"new", {{"key", skhOther}}}, {"ident", "nosuch"}})),
              notFound);
    EXPECT_EQ(call(&SshKeyHandler::remove, "QV.ssh.key.del", payload({{"ident", "nosuch"}})), notFound);
    const struct stat after = skhStat(keyFile());
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(qvtest::readFile(keyFile()), content);
    EXPECT_EQ(skhFiles(home + "/.ssh"), 1u);
}

TEST_F(SshKeyHandlerTest, AbsentKeyFile) {
    EXPECT_EQ(
        call(&SshKeyHandler::edit, "QV.ssh.key.edit", payload({{"new", {{"key", skhKey}}}, {"ident", "x"}})),
        json({{"success", false}, {"detail", "authorized_keys file not found"}, {"httpStatus", 404}}));
    EXPECT_EQ(log.matching("authorized_keys file does not exist (edit not possible): " + keyFile()).size(),
              1u);
    EXPECT_EQ(call(&SshKeyHandler::remove, "QV.ssh.key.del", {{"path", home}}), json({{"success", true}}));
}

// A line break in the panel's text would have written a second key line
// without the options of the first.
TEST_F(SshKeyHandlerTest, LineBreakInACommentIsRefusedAndTheFileUnchanged) {
    const std::string content = "#!QV laptop\nno-pty " + skhKey + "\n";
    writeKeyFile(content);
    const struct stat before = skhStat(keyFile());
    const json injected = {{"key", skhKey}, {"comment", "x\n" + skhOther}};
    const json edited = call(
        &SshKeyHandler::edit, "QV.ssh.key.edit",
        payload({{"new", injected}, {"ident", AuthorizedKey::fromLine("no-pty " + skhKey, "laptop").id()}}));
    EXPECT_EQ(edited, json({{"success", false},
                            {"detail", "Failed to edit key in authorized_keys file. see log for details"},
                            {"httpStatus", 500}}));
    EXPECT_EQ(log.matching("Error removing ssh key: ").size(), 1u);
    const json added = call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", injected}}));
    EXPECT_EQ(added["success"], false);
    EXPECT_NE(added["detail"].get<std::string>().find("line break"), std::string::npos) << added;
    EXPECT_EQ(skhStat(keyFile()).st_ino, before.st_ino);
    EXPECT_EQ(qvtest::readFile(keyFile()), content);
}

TEST_F(SshKeyHandlerTest, FailuresAnswerInTheirCommandsShape) {
    writeKeyFile(skhKey + "\n");
    const std::string editFailed = "Failed to edit key in authorized_keys file. see log for details";
    const std::string delFailed = "Failed to remove key from authorized_keys file. see log for details";
    struct Case {
        SshKeyFixture::Handler handler;
        std::string cmd;
        json data;
        std::string detail;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {&SshKeyHandler::edit, "QV.ssh.key.edit", payload({{"new", {{"comment", "c"}}}, {"ident", "x"}}),
         editFailed, "Error removing ssh key: 'key' not found in authorized_keys json"},
        {&SshKeyHandler::edit, "QV.ssh.key.edit", payload({{"new", {{"key", skhKey}}}}), editFailed,
         "Error removing ssh key: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.dump());
        log.clear();
        EXPECT_EQ(call(c.handler, c.cmd, c.data),
                  json({{"success", false}, {"detail", c.detail}, {"httpStatus", 500}}));
        EXPECT_EQ(log.matching(c.logged).size(), 1u) << log.all();
    }
    // add answers a broken entry with the frame's error packet before the
    // file is touched.
    const json added = call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", {{"comment", "c"}}}}));
    EXPECT_EQ(added["success"], false);
    EXPECT_NE(added["detail"].get<std::string>().find("'key' not found in authorized_keys json"),
              std::string::npos);
    EXPECT_EQ(qvtest::readFile(keyFile()), skhKey + "\n");
    // .ssh that cannot be made.
    const std::string notADirectory = base.write("plain", "");
    EXPECT_EQ(call(&SshKeyHandler::add, "QV.ssh.key.add",
                   {{"path", notADirectory}, {"user", user.name()}, {"new", {{"key", skhKey}}}}),
              json({{"success", false},
                    {"detail", "Failed to add key in authorized_keys file. see log for details"},
                    {"httpStatus", 500}}));
    EXPECT_EQ(log.matching("Failed to create .ssh directory (" + notADirectory +
                           "/.ssh/authorized_keys): Failed to reach home directory (" + notADirectory +
                           "): Not a directory at '" + notADirectory + "'")
                  .size(),
              1u)
        << log.all();
}

// Two adds and an edit at the same time on worker threads: a rewrite that
// read the file before an append and renamed after it dropped the appended key.
TEST_F(SshKeyHandlerTest, ParallelAddsAndAnEditKeepAllThreeChanges) {
    const json old = {{"key", skhKey}, {"comment", "old"}};
    const json next = {{"key", skhKey}, {"comment", "new"}};
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        writeKeyFile(AuthorizedKey::fromJson(old).toLine() + "\n");
        const json first = {{"key", skhOther}, {"comment", "a" + std::to_string(round)}};
        const json second = {{"key", skhThird}, {"comment", "b" + std::to_string(round)}};
        std::vector<std::pair<QvcpRequest*, SshKeyFixture::Handler>> work = {
            {&request("QV.ssh.key.add", payload({{"new", first}})), &SshKeyHandler::add},
            {&request("QV.ssh.key.edit", payload({{"new", next}, {"ident", skhId(old)}})),
             &SshKeyHandler::edit},
            {&request("QV.ssh.key.add", payload({{"new", second}})), &SshKeyHandler::add},
        };
        std::atomic<int> ready{0};
        std::vector<std::thread> workers;
        for (auto& [r, handler] : work)
            workers.emplace_back([&, r = r, handler = handler] {
                ++ready;
                while (ready.load() < 3) std::this_thread::yield();
                handle(*r, handler);
            });
        for (auto& w : workers) w.join();
        for (int i = 0; i < 3; ++i) {
            qvcptest::Packet p;
            ASSERT_TRUE(readPacket(reader, p));
            EXPECT_EQ(p.parsed(), json({{"success", true}})) << p.cmd;
        }
        const json listed = call(&SshKeyHandler::list, "QV.ssh.key.list", payload())["data"];
        std::vector<std::string> ids;
        for (const json& e : listed) ids.push_back(e["identifier"]);
        std::sort(ids.begin(), ids.end());
        std::vector<std::string> expected = {skhId(first), skhId(second), skhId(next)};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ids, expected);
        if (HasFailure()) break;
    }
}

// The customer swaps the new .ssh for a symlink between its creation and its
// hand-over: the hand-over must never reach the link's target.
TEST_F(SshKeyHandlerTest, SshDirectorySwappedForASymlinkNeverGivesAwayTheTarget) {
    const std::string target = base.file("target");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    const std::string ssh = home + "/.ssh";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) {
            struct stat st {};
            if (lstat(ssh.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                std::error_code ec;
                std::filesystem::remove_all(ssh, ec);
                symlink(target.c_str(), ssh.c_str());
            } else {
                unlink(ssh.c_str());
            }
        }
    });
    int refused = 0;
    for (int i = 0; i < 1000; ++i) {
        const json r = call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", {{"key", skhKey}}}}));
        refused += r["success"] == false;
        const struct stat st = skhStat(target);
        EXPECT_EQ(st.st_uid, 0u) << "iteration " << i;
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        if (HasFailure()) break;
    }
    stop = true;
    swapper.join();
    EXPECT_TRUE(std::filesystem::is_empty(target));
    RecordProperty("refused", refused);
}

// The customer replaced a directory of hers on the way to the home with a
// link to a root-owned directory: root made a .ssh there that she could
// write. No link she can change is followed, and list, edit and del answer
// such a path, like one she cannot search, as a path that does not exist.
TEST_F(SshKeyHandlerTest, HomePathThroughALinkOrUnreachableIsAMissingPath) {
    const std::string target = base.file("target");
    const std::string closed = base.file("closed");
    for (const std::string& dir : {target, closed}) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/.ssh").c_str(), 0700), 0);
        base.write(dir.substr(base.path().size() + 1) + "/.ssh/authorized_keys", skhKey + "\n");
    }
    ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
    const std::string linked = home + "/sub";
    ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
    ASSERT_EQ(lchown(linked.c_str(), user.uid(), user.gid()), 0);
    const std::string ident = AuthorizedKey::fromLine(skhKey, "").id();
    auto answers = [&](const std::string& path) {
        json data = {{"path", path}, {"user", user.name()}, {"ident", ident}, {"new", {{"key", skhOther}}}};
        return std::vector<json>{call(&SshKeyHandler::list, "QV.ssh.key.list", data),
                                 call(&SshKeyHandler::edit, "QV.ssh.key.edit", data),
                                 call(&SshKeyHandler::remove, "QV.ssh.key.del", data)};
    };
    const std::vector<json> missing = answers(home + "/missing");
    EXPECT_EQ(missing[0], json({{"success", true}, {"data", json::array()}})) << log.all();
    for (const std::string& path : {linked, linked + "/", closed, closed + "/inner/.."}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(answers(path), missing);
        const json added = call(&SshKeyHandler::add, "QV.ssh.key.add",
                                {{"path", path}, {"user", user.name()}, {"new", {{"key", skhOther}}}});
        EXPECT_EQ(added, json({{"success", false},
                               {"detail", "Failed to add key in authorized_keys file. see log for details"},
                               {"httpStatus", 500}}));
    }
    EXPECT_EQ(log.matching("Failed to create .ssh directory (" + linked + "/.ssh/authorized_keys): ").size(),
              2u)
        << log.all();
    // Nothing was made or changed in the targets.
    for (const std::string& dir : {target, closed}) {
        EXPECT_EQ(skhFiles(dir), 1u);
        EXPECT_EQ(skhStat(dir + "/.ssh").st_uid, 0u);
        EXPECT_EQ(qvtest::readFile(dir + "/.ssh/authorized_keys"), skhKey + "\n");
    }
    // The attack itself: a root-owned directory without .ssh behind her link.
    const std::string bare = base.file("bare");
    ASSERT_EQ(mkdir(bare.c_str(), 0755), 0);
    const std::string toBare = home + "/sub2";
    ASSERT_EQ(symlink(bare.c_str(), toBare.c_str()), 0);
    ASSERT_EQ(lchown(toBare.c_str(), user.uid(), user.gid()), 0);
    EXPECT_EQ(call(&SshKeyHandler::add, "QV.ssh.key.add",
                   {{"path", toBare}, {"user", user.name()}, {"new", {{"key", skhOther}}}})["success"],
              false);
    EXPECT_TRUE(std::filesystem::is_empty(bare));
    // A link only root can change is followed as before.
    const std::string alias = base.file("alias");
    ASSERT_EQ(symlink(home.c_str(), alias.c_str()), 0);
    EXPECT_EQ(call(&SshKeyHandler::add, "QV.ssh.key.add",
                   {{"path", alias}, {"user", user.name()}, {"new", {{"key", skhKey}}}}),
              json({{"success", true}}));
    EXPECT_EQ(qvtest::readFile(keyFile()), skhKey + "\n");
    EXPECT_EQ(skhStat(home + "/.ssh").st_uid, user.uid());
}

// A link (a loop even) at .ssh is not followed: list, edit and del answer as
// for a home without a key file, the add fails in its own shape, and
// nothing is logged above ERR.
TEST_F(SshKeyHandlerTest, LinkAtSshIsAnOrdinaryAnswer) {
    const std::string ssh = home + "/.ssh";
    ASSERT_EQ(symlink(ssh.c_str(), ssh.c_str()), 0);
    ASSERT_EQ(lchown(ssh.c_str(), user.uid(), user.gid()), 0);
    EXPECT_EQ(call(&SshKeyHandler::list, "QV.ssh.key.list", payload()),
              json({{"success", true}, {"data", json::array()}}));
    EXPECT_EQ(call(&SshKeyHandler::remove, "QV.ssh.key.del", payload({{"ident", "x"}})),
              json({{"success", true}}));
    EXPECT_EQ(call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", {{"key", skhKey}}}})),
              json({{"success", false},
                    {"detail", "Failed to add key in authorized_keys file. see log for details"},
                    {"httpStatus", 500}}));
    EXPECT_EQ(log.matching("Failed to create .ssh directory (" + keyFile() + "): Failed to reach " + ssh +
                           ": Too many levels of symbolic links")
                  .size(),
              1u)
        << log.all();
    for (const auto& line : log.lines()) EXPECT_GE(line.level, Log::ERR) << line.msg;
}

// A restriction sent as another JSON type had no text in the line and was
// dropped: the key was stored with a full shell.
TEST_F(SshKeyHandlerTest, RestrictionOfTheWrongTypeFailsTheAdd) {
    writeKeyFile(skhOther + "\n");
    const std::vector<json> options = {
        {{"command", {"echo", "x"}}},        {{"command", {{"a", "b"}}}},     {{"restrict", 1}},
        {{"no-pty", "yes"}, {"command", 7}}, {{"permitopen", {"host:1", 2}}}, {{"from", {{"a", "b"}}}},
    };
    for (const json& o : options) {
        SCOPED_TRACE(o.dump());
        const json added = call(&SshKeyHandler::add, "QV.ssh.key.add",
                                payload({{"new", {{"key", skhKey}, {"options", o}}}}));
        EXPECT_EQ(added["success"], false);
        EXPECT_NE(added["detail"].get<std::string>().find("authorized_keys option '"), std::string::npos)
            << added;
        const json edited = call(&SshKeyHandler::edit, "QV.ssh.key.edit",
                                 payload({{"new", {{"key", skhKey}, {"options", o}}},
                                          {"ident", AuthorizedKey::fromLine(skhOther, "").id()}}));
        EXPECT_EQ(edited["httpStatus"], 500);
        EXPECT_EQ(qvtest::readFile(keyFile()), skhOther + "\n");
    }
}

// A line whose options cannot be held (a name as a flag and with a value)
// made list, edit and del fail for every key of the account. It is one
// invalid line now, copied as it is; and the add refuses to write a key
// text it could not read back.
TEST_F(SshKeyHandlerTest, UnreadableLineIsOneInvalidLine) {
    const std::vector<std::string> odd = {"environment,environment=\"A=B\" " + skhKey,
                                          "environment=\"A=B\",environment " + skhKey};
    for (const std::string& line : odd) {
        SCOPED_TRACE(line);
        writeKeyFile(line + "\n#!QV desk\n" + skhOther + "\n");
        const json listed = call(&SshKeyHandler::list, "QV.ssh.key.list", payload());
        ASSERT_EQ(listed["data"].size(), 1u) << listed;
        EXPECT_EQ(listed["data"][0]["key"], skhOther);
        EXPECT_EQ(call(&SshKeyHandler::remove, "QV.ssh.key.del",
                       payload({{"ident", listed["data"][0]["identifier"]}})),
                  json({{"success", true}}));
        EXPECT_EQ(qvtest::readFile(keyFile()), line + "\n");
        const json added = call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", {{"key", line}}}}));
        EXPECT_EQ(added["success"], false);
        EXPECT_NE(added["detail"].get<std::string>().find("cannot be read back"), std::string::npos) << added;
        EXPECT_EQ(qvtest::readFile(keyFile()), line + "\n");
    }
    // Options in the key text that read back as written are fine.
    EXPECT_EQ(call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", {{"key", "no-pty " + skhKey}}}})),
              json({{"success", true}}));
}

// A 4 MiB key file cost up to 160 MB of the worker per listing. A listing
// reads at most 1 MiB and answers at most 5000 entries; a hand-made file
// past either answered "Too many keys" for good, so no key of the account
// could be revoked through the panel. It answers the entries before the
// bound, marked as cut, and the file stays as it was.
TEST_F(SshKeyHandlerTest, ListingIsBoundedInBytesAndEntries) {
    std::string many;
    for (int i = 0; i <= 5000; ++i) many += "ssh-ed25519 A" + std::to_string(i) + "\n";
    std::string large;
    for (int i = 0; large.size() <= 1024 * 1024; ++i)
        large += "ssh-ed25519 " + std::to_string(i) + std::string(30000, 'A') + "\n";
    const struct {
        std::string content;
        size_t listed;
        std::string logged;
    } cases[] = {
        {many, 5000, "holds more than 5000 keys: listing the entries before them"},
        {large, 1024 * 1024 / 30020, "holds more than 1048576 bytes: listing the entries before them"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        writeKeyFile(c.content);
        log.clear();
        const json listed = call(&SshKeyHandler::list, "QV.ssh.key.list", payload());
        EXPECT_EQ(listed["success"], true);
        EXPECT_EQ(listed["truncated"], true);
        EXPECT_EQ(listed["data"].size(), c.listed);
        EXPECT_EQ(listed["data"][0]["key"], c.content.substr(0, c.content.find('\n')));
        EXPECT_EQ(log.matching(c.logged).size(), 1u) << log.all();
        EXPECT_EQ(qvtest::readFile(keyFile()), c.content);
    }
    // Within both bounds, every entry is there.
    many.erase(many.rfind("ssh-ed25519"));
    writeKeyFile(many);
    const json whole = call(&SshKeyHandler::list, "QV.ssh.key.list", payload());
    EXPECT_EQ(whole["data"].size(), 5000u);
    EXPECT_FALSE(whole.contains("truncated"));
}

// One line of commas cost a listing 166 MB and a delete 410-640 MB: option
// values, their patterns and the options of a line are bounded, and a line
// past them is one invalid line that every command leaves as it is.
TEST_F(SshKeyHandlerTest, KeyLinesAreBoundedInEveryField) {
    const std::string commas = "from=\"" + std::string(3 * 1024 * 1024, ',') + "\" " + skhKey;
    const std::string patterns = [] {
        std::string s = "from=\"a";
        for (int i = 0; i < 256; ++i) s += ",a";
        return s + "\" ";
    }() + skhKey;
    std::string options;
    for (int i = 0; i < 65; ++i) options += "environment=\"A=" + std::to_string(i) + "\",";
    options.back() = ' ';
    const std::string value = "command=\"" + std::string(8193, 'x') + "\" " + skhKey;
    for (const std::string& line : {patterns, options + skhKey, value}) {
        SCOPED_TRACE(line.substr(0, 40));
        writeKeyFile(line + "\n" + skhOther + "\n");
        const json listed = call(&SshKeyHandler::list, "QV.ssh.key.list", payload());
        ASSERT_EQ(listed["data"].size(), 1u) << listed.dump().substr(0, 200);
        EXPECT_EQ(call(&SshKeyHandler::remove, "QV.ssh.key.del",
                       payload({{"ident", listed["data"][0]["identifier"]}})),
                  json({{"success", true}}));
        EXPECT_EQ(qvtest::readFile(keyFile()), line + "\n");
    }
    // Lines within every bound that together hold more options and patterns
    // than a listing answers: a clear error, as for too many entries.
    std::string dense;
    const std::string densest = patterns.substr(0, patterns.find(",a\"")) + "\" " + skhKey + "\n";
    while (dense.size() + densest.size() < 1024 * 1024) dense += densest;
    writeKeyFile(dense);
    const json cut = call(&SshKeyHandler::list, "QV.ssh.key.list", payload());
    EXPECT_EQ(cut["truncated"], true);
    EXPECT_EQ(cut["data"].size(), 65536u / 256);
    // A 3 MiB line (a file the listing would not read) through a delete:
    // what its reading costs stays within a few times the file's size.
    writeKeyFile(commas + "\n" + skhOther + "\n");
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(call(&SshKeyHandler::remove, "QV.ssh.key.del",
                   payload({{"ident", AuthorizedKey::fromLine(skhOther, "").id()}})),
              json({{"success", true}}));
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";
    EXPECT_TRUE(qvtest::readFile(keyFile()) == commas + "\n");
    // The add refuses what the listing would not hold.
    writeKeyFile(skhOther + "\n");
    const std::vector<json> refused = {
        {{"from", std::vector<std::string>(257, "a")}},
        {{"from", std::string(512, ',')}},
        {{"command", std::string(8193, 'x')}},
        {{"environment", std::vector<std::string>(65, "A=B")}},
    };
    for (const json& o : refused) {
        SCOPED_TRACE(o.dump().substr(0, 60));
        const json added = call(&SshKeyHandler::add, "QV.ssh.key.add",
                                payload({{"new", {{"key", skhKey}, {"options", o}}}}));
        EXPECT_EQ(added["success"], false);
        EXPECT_NE(added["detail"].get<std::string>().find("authorized_keys option"), std::string::npos)
            << added;
        EXPECT_EQ(qvtest::readFile(keyFile()), skhOther + "\n");
    }
}

// A key text over 1 MiB was stored, and from then on no key of the account
// could be listed (or revoked through the panel). A text past the line
// bound is refused; so is a key that would grow the file past what a
// listing reads.
TEST_F(SshKeyHandlerTest, KeyTextTheListWouldNotReadBackIsRefused) {
    writeKeyFile(skhOther + "\n");
    const std::string huge = "ssh-ed25519 " + std::string(1024 * 1024 + 1, 'A');
    json added = call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", {{"key", huge}}}}));
    EXPECT_EQ(added["success"], false);
    EXPECT_NE(added["detail"].get<std::string>().find("longer than 32768 bytes"), std::string::npos) << added;
    EXPECT_EQ(qvtest::readFile(keyFile()), skhOther + "\n");

    std::string full;
    while (full.size() < 1024 * 1024 - 20000) full += "ssh-ed25519 " + std::string(20000, 'B') + "\n";
    writeKeyFile(full);
    const std::string big = "ssh-ed25519 " + std::string(30000, 'C');
    added = call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", {{"key", big}}}}));
    EXPECT_EQ(added["success"], false);
    EXPECT_EQ(qvtest::readFile(keyFile()), full);
    EXPECT_EQ(call(&SshKeyHandler::list, "QV.ssh.key.list", payload())["success"], true);
}

// With an empty line between a marker and its key, the listing paired them
// and delete and edit did not: the panel could not revoke the key.
TEST_F(SshKeyHandlerTest, MarkerAndKeyApartArePairedByEveryCommand) {
    for (const std::string& between : {std::string("\n"), std::string("\n# note\n\n")}) {
        SCOPED_TRACE(between);
        writeKeyFile("#!QV desk\n" + between + skhOther + "\n");
        json listed = call(&SshKeyHandler::list, "QV.ssh.key.list", payload());
        ASSERT_EQ(listed["data"].size(), 1u);
        EXPECT_EQ(listed["data"][0]["comment"], "desk");
        const json edited = call(&SshKeyHandler::edit, "QV.ssh.key.edit",
                                 payload({{"ident", listed["data"][0]["identifier"]},
                                          {"new", {{"key", skhKey}, {"comment", "pc"}}}}));
        EXPECT_EQ(edited, json({{"success", true}}));
        listed = call(&SshKeyHandler::list, "QV.ssh.key.list", payload());
        ASSERT_EQ(listed["data"].size(), 1u);
        EXPECT_EQ(listed["data"][0]["key"], skhKey);
        EXPECT_EQ(call(&SshKeyHandler::remove, "QV.ssh.key.del",
                       payload({{"ident", listed["data"][0]["identifier"]}})),
                  json({{"success", true}}));
        EXPECT_EQ(call(&SshKeyHandler::list, "QV.ssh.key.list", payload())["data"], json::array());
    }
}

// A key text or a restriction the add refuses is the panel's input: one
// WARNING line without a backtrace, not two EMERG lines, and the same reply.
TEST_F(SshKeyHandlerTest, RefusedKeyIsAWarningWithoutBacktrace) {
    writeKeyFile(skhOther + "\n");
    for (const json& entry : {json{{"key", skhKey}, {"options", {{"restrict", 1}}}},
                              json{{"key", "ssh-ed25519 A\nssh-ed25519 B"}}}) {
        SCOPED_TRACE(entry.dump());
        log.clear();
        const json added = call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", entry}}));
        EXPECT_EQ(added["success"], false);
        EXPECT_EQ(added["detail"].get<std::string>().rfind("Uncaught exception: ", 0), 0u) << added;
        std::vector<qvcptest::LogLines::Line> lines;
        for (const auto& line : log.lines())
            if (line.level <= Log::WARNING) lines.push_back(line);
        ASSERT_EQ(lines.size(), 1u) << log.all();
        EXPECT_EQ(lines[0].level, Log::WARNING);
        EXPECT_EQ(lines[0].msg.rfind("Refused request: ", 0), 0u) << lines[0].msg;
    }
}

// The customer appended a key of her own while the panel's add rewrote the
// file, and the rename lost it. The add sees the change and reads again:
// both keys stay. A file that keeps changing fails the add, unchanged.
TEST_F(SshKeyHandlerTest, CustomersAppendDuringARewriteIsKept) {
    writeKeyFile(skhOther + "\n");
    static int appends;
    static std::string own;
    own = "ssh-ed25519 AAAAown own@host";
    struct Hook {
        explicit Hook(void (*fn)(const std::string&)) { KeyFileRewrite::_beforeCommit = fn; }
        ~Hook() { KeyFileRewrite::_beforeCommit = nullptr; }
    };
    auto append = [](const std::string& path) {
        if (appends-- <= 0) return;
        std::ofstream(path, std::ios::app) << own << "\n";
    };
    appends = 1;
    {
        Hook hook(append);
        EXPECT_EQ(call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", {{"key", skhKey}}}})),
                  json({{"success", true}}));
    }
    EXPECT_EQ(qvtest::readFile(keyFile()), skhOther + "\n" + own + "\n" + skhKey + "\n");
    const std::string before = qvtest::readFile(keyFile());
    appends = 1000;
    {
        Hook hook(append);
        const json removed = call(&SshKeyHandler::remove, "QV.ssh.key.del",
                                  payload({{"ident", AuthorizedKey::fromLine(skhOther, "").id()}}));
        EXPECT_EQ(removed["success"], false);
    }
    EXPECT_EQ(qvtest::readFile(keyFile()).rfind(before, 0), 0u);
    EXPECT_EQ(skhFiles(home + "/.ssh"), 1u);
}

// After 257 adds of a key with 256 "from" patterns, or 5,000 plain adds,
// every add still succeeded and the listing answered "Too many keys" for
// good; one edit took a file past 1 MiB. An add or edit after which the
// listing would not answer every entry is refused with the bound it meets;
// a removal never is, so the panel can always revoke.
TEST_F(SshKeyHandlerTest, AddOrEditTheListingCouldNotReadBackIsRefused) {
    const json wide = {{"from", std::vector<std::string>(256, "a")}};
    const std::string wideLine = AuthorizedKey::fromJson({{"key", skhKey}, {"options", wide}}).toLine();
    std::string plain;
    for (int i = 0; i < 5000; ++i) plain += "ssh-ed25519 A" + std::to_string(i) + "\n";
    std::string widest;
    for (int i = 0; i < 256; ++i) widest += wideLine + "\n";
    std::string nearFull;
    while (nearFull.size() < 1024 * 1024 - 40000) nearFull += "ssh-ed25519 " + std::string(20000, 'B') + "\n";
    nearFull += skhOther + "\n";
    const std::string small = AuthorizedKey::fromLine(skhOther, "").id();
    struct Case {
        std::string file;
        Handler handler;
        const char* cmd;
        json data;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {plain,
         &SshKeyHandler::add,
         "QV.ssh.key.add",
         {{"new", {{"key", skhKey}}}},
         "Failed to add key in authorized_keys file: the key list would hold more than 5000 keys"},
        {widest,
         &SshKeyHandler::add,
         "QV.ssh.key.add",
         {{"new", {{"key", skhOther}, {"options", wide}, {"comment", "another"}}}},
         "Failed to add key in authorized_keys file: the key list would hold more than 65536 options and "
         "patterns"},
        {nearFull,
         &SshKeyHandler::add,
         "QV.ssh.key.add",
         {{"new", {{"key", "ssh-ed25519 " + std::string(30000, 'C')}}}},
         "Failed to add key in authorized_keys file: the key list would hold more than 1048576 bytes"},
        {nearFull,
         &SshKeyHandler::edit,
         "QV.ssh.key.edit",
         {{"ident", small}, {"new", {{"key", "ssh-ed25519 " + std::string(30000, 'C')}}}},
         "Failed to edit key in authorized_keys file: the key list would hold more than 1048576 bytes"},
        {widest + skhOther + "\n",
         &SshKeyHandler::edit,
         "QV.ssh.key.edit",
         {{"ident", small}, {"new", {{"key", skhKey}, {"options", wide}}}},
         "Failed to edit key in authorized_keys file: the key list would hold more than 65536 options and "
         "patterns"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        writeKeyFile(c.file);
        log.clear();
        EXPECT_EQ(call(c.handler, c.cmd, payload(c.data)),
                  json({{"success", false}, {"detail", c.detail}, {"httpStatus", 400}}));
        EXPECT_EQ(qvtest::readFile(keyFile()), c.file);
        EXPECT_EQ(log.matching("Refused request: authorized_keys file").size(), 1u) << log.all();
        const json listed = call(&SshKeyHandler::list, "QV.ssh.key.list", payload());
        EXPECT_EQ(listed["success"], true);
        EXPECT_FALSE(listed.contains("truncated"));
    }
    // Up to the bound the add succeeds, and a removal in a full file too.
    writeKeyFile(widest.substr(wideLine.size() + 1));
    EXPECT_EQ(
        call(&SshKeyHandler::add, "QV.ssh.key.add", payload({{"new", {{"key", skhKey}, {"options", wide}}}})),
        json({{"success", true}}));
    writeKeyFile(plain);
    EXPECT_EQ(call(&SshKeyHandler::remove, "QV.ssh.key.del",
                   payload({{"ident", AuthorizedKey::fromLine("ssh-ed25519 A7", "").id()}})),
              json({{"success", true}}));
    EXPECT_EQ(call(&SshKeyHandler::list, "QV.ssh.key.list", payload())["data"].size(), 4999u);
}

// The key commands took any account: user "root" wrote a key into
// /root/.ssh/authorized_keys (a root login), "daemon" into /usr/sbin/.ssh.
// Every command refuses an account that is no customer before it reaches
// anything, and says why.
TEST_F(SshKeyHandlerTest, AccountsThatAreNoCustomersAreRefusedAndSayWhy) {
    clienttest::RootAlias alias("qvsktoor");
    ASSERT_TRUE(alias.created());
    const std::string scratch = base.file("scratch");
    ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"root", "uid 0"},
        {alias.name(), "uid 0"},
        {"daemon", "uid 1 is outside UID_MIN-UID_MAX"},
        {"qv-no-such-user", "no such account"},
        {"-r", "not one plain path component"},
        {"$(id)", "not one plain path component"},
    };
    struct Command {
        Handler handler;
        std::string cmd;
        json extra;
        int status;
    };
    const std::vector<Command> commands = {
        {&SshKeyHandler::add, "QV.ssh.key.add", {{"new", {{"key", skhKey}}}}, 403},
        {&SshKeyHandler::edit, "QV.ssh.key.edit", {{"new", {{"key", skhKey}}}, {"ident", "x"}}, 403},
        {&SshKeyHandler::remove, "QV.ssh.key.del", {{"ident", "x"}}, 403},
        {&SshKeyHandler::list, "QV.ssh.key.list", json::object(), 0},
    };
    for (const auto& [name, why] : refused) {
        for (const Command& command : commands) {
            const Handler handler = command.handler;
            const std::string& cmd = command.cmd;
            const int status = command.status;
            SCOPED_TRACE(name + " " + cmd);
            json data = command.extra;
            data["path"] = scratch;
            data["user"] = name;
            log.clear();
            json expected = {{"success", false},
                             {"detail", "'" + name + "' is not a customer account: " + why}};
            if (status) expected["httpStatus"] = status;
            const json answer = call(handler, cmd, data);
            EXPECT_EQ(answer["success"], false);
            EXPECT_EQ(answer["detail"].get<std::string>().rfind(expected["detail"].get<std::string>(), 0), 0u)
                << answer;
            EXPECT_EQ(answer.value("httpStatus", 0), status);
            for (const auto& line : log.lines()) EXPECT_GT(line.level, Log::ERR) << line.msg;
            EXPECT_EQ(log.matching("Refused request: '").size(), 1u) << log.all();
        }
    }
    EXPECT_EQ(skhFiles(scratch), 0u);
}
