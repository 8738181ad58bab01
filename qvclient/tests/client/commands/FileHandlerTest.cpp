#include "client/commands/FileHandler.h"

#include "client/commands/CustomerAccount.h"
#include "client/transfer/FileTransferClient.h"
#include "client/transfer/UploadBudget.h"

#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "TestUser.h"
#include "Util/UniqueFd.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using json = nlohmann::json;

namespace {

// Two customers whose homes <tmp>/u1 and <tmp>/u10 share a prefix; the
// handlers run as u1 on its home. Root only.
class FileHandlerTest : public qvcptest::PairTest {
protected:
    using Handler = void (*)(QvcpRequest&, json&);

    static void SetUpTestSuite() {
        suiteDir = std::make_unique<qvtest::TempDir>();
        u1 = std::make_unique<clienttest::TestUser>("qvf1u", suiteDir->file("u1"));
        u10 = std::make_unique<clienttest::TestUser>("qvf10u", suiteDir->file("u10"));
    }
    static void TearDownTestSuite() {
        u1.reset();
        u10.reset();
        suiteDir.reset();
    }

    FileHandlerTest() : reader(peer), home(suiteDir->file("u1")), other(suiteDir->file("u10")) {}

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the file commands switch users: root only";
        if (!u1->created() || !u10->created()) {
            if (qvtest::inCi()) FAIL() << "cannot create the test users";
            GTEST_SKIP() << "cannot create the test users";
        }
        ASSERT_EQ(chmod(suiteDir->path().c_str(), 0755), 0);
        for (const auto& entry : std::filesystem::directory_iterator(suiteDir->path()))
            std::filesystem::remove_all(entry.path());
        for (const auto& [dir, user] : {std::pair{home, u1.get()}, std::pair{other, u10.get()}}) {
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            ASSERT_EQ(chown(dir.c_str(), user->uid(), user->gid()), 0);
        }
        // u10's file that nothing done for u1 may reach.
        suiteDir->write("u10/x", "secret");
    }

    json payload(json extra) const {
        extra["username"] = u1->name();
        extra["basePath"] = home;
        return extra;
    }
    json call(Handler handler, const std::string& cmd, const json& data) {
        const std::string text = data.dump();
        EXPECT_EQ(feed(qvcptest::wire(cmd, text, ++task)), 16 + cmd.size() + text.size());
        QvcpConnection::runHandler(*received.back(), nullptr, handler, nullptr);
        qvcptest::Packet p;
        EXPECT_TRUE(readPacket(reader, p));
        EXPECT_EQ(p.cmd, cmd + ".status");
        return p.data.empty() ? json() : p.parsed();
    }
    static json failure(const std::string& detail, int status) {
        return {{"success", false}, {"detail", detail}, {"httpStatus", status}};
    }
    static std::string owner(const std::string& path) { return qvtest::run({"stat", "-c", "%U", path}).out; }

    static inline std::unique_ptr<qvtest::TempDir> suiteDir;
    static inline std::unique_ptr<clienttest::TestUser> u1;
    static inline std::unique_ptr<clienttest::TestUser> u10;

    qvcptest::PeerReader reader;
    std::string home;
    std::string other;
    uint32_t task = 200;
};

}  // namespace

TEST_F(FileHandlerTest, ConfinesEveryPathToTheBase) {
    ASSERT_EQ(symlink((other + "/x").c_str(), (home + "/out").c_str()), 0);
    const json escapes = failure("Given path escapes base path", 400);
    const json missing = failure("File or directory not found", 404);
    struct Case {
        Handler handler;
        const char* cmd;
        json data;
        json expected;
    };
    const Case cases[] = {
        {&FileHandler::get, "QV.files.get", {{"path", "../u10/x"}}, escapes},
        {&FileHandler::get, "QV.files.get", {{"path", "out"}}, escapes},
        {&FileHandler::get, "QV.files.get", {{"path", "nothing"}}, missing},
        {&FileHandler::remove, "QV.files.rm", {{"path", "../u10/x"}}, escapes},
        {&FileHandler::changePermissions,
         "QV.files.perm.change",
         {{"path", "out"}, {"change", {{"mode", "0777"}}}},
         escapes},
        {&FileHandler::makeDirectory, "QV.files.mkdir", {{"path", "../u10/d"}}, escapes},
        {&FileHandler::makeDirectory, "QV.files.mkdir", {{"path", ""}}, failure("Given path was empty", 400)},
        {&FileHandler::move, "QV.files.mv", {{"from", "."}, {"to", "../u10/y"}}, escapes},
        {&FileHandler::copy, "QV.files.cp", {{"from", "../u10/x"}, {"to", "y"}}, escapes},
        {&FileHandler::copy,
         "QV.files.cp",
         {{"from", "."}, {"to", "/"}},
         failure("Given 'to' path was empty", 400)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.handler, c.cmd, payload(c.data)), c.expected) << c.data.dump();
    EXPECT_EQ(qvtest::readFile(other + "/x"), "secret");
    EXPECT_FALSE(std::filesystem::exists(other + "/d"));
    EXPECT_FALSE(std::filesystem::exists(other + "/y"));
    struct stat st {};
    ASSERT_EQ(stat((other + "/x").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0777, 0777u);

    // Root is nobody's customer.
    json asRoot = payload({{"path", ""}});
    asRoot["username"] = "root";
    EXPECT_EQ(call(&FileHandler::get, "QV.files.get", asRoot),
              failure("Access denied: 'root' is not a customer account: uid 0", 403));
}

// Only customer accounts: no system account (a database server's own, whose
// files the listing would show), no second name of root, no name that is
// not one plain path component.
// The refusal says why: a customer above UID_MAX got a bare "Access
// denied", an unknown name an "Uncaught exception: user not found".
TEST_F(FileHandlerTest, RefusesAccountsThatAreNoCustomers) {
    clienttest::RootAlias alias("qvtoor");
    ASSERT_TRUE(alias.created());
    const std::string high = "qvhigh" + std::to_string(getpid());
    const auto range = CustomerAccount::hostRange();
    qvtest::runAccountCommand({"useradd", "-M", "-u", std::to_string(range.max + 1 + getpid() % 1000), high});
    ASSERT_NE(getpwnam(high.c_str()), nullptr);
    struct HighUser {
        std::string name;
        ~HighUser() { qvtest::runAccountCommand({"userdel", "-f", name}); }
    } dropHigh{high};
    const std::string outside = "uid " + std::to_string(range.max + 1 + getpid() % 1000) + " is outside";
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"root", "uid 0"},
        {alias.name(), "uid 0"},
        {"daemon", "uid 1 is outside UID_MIN-UID_MAX"},
        {"nobody", "is outside UID_MIN-UID_MAX"},
        {high, outside},
        {"qv-no-such-user", "no such account"},
        {"-r", "not one plain path component"},
        {"..", "not one plain path component"},
        {"a/b", "not one plain path component"},
        {"$(id)", "not one plain path component"},
        {" " + u1->name(), "not one plain path component"},
    };
    std::vector<std::string> names;
    for (const auto& [name, why] : refused) names.push_back(name);
    if (getpwnam("mysql")) names.push_back("mysql");
    auto whyOf = [&](const std::string& name) {
        for (const auto& [n, why] : refused)
            if (n == name) return why;
        return std::string("is outside UID_MIN-UID_MAX");
    };
    const std::string secret = suiteDir->write("u1/secret", "x");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    for (const auto& name : names) {
        for (const auto& [handler, cmd, extra] :
             {std::tuple{&FileHandler::get, "QV.files.get", json{{"path", ""}}},
              std::tuple{&FileHandler::remove, "QV.files.rm", json{{"path", "secret"}}},
              std::tuple{&FileHandler::listLogfiles, "QV.logfiles.list", json::object()}}) {
            json data = payload(extra);
            data["username"] = name;
            const json answer = call(handler, cmd, data);
            EXPECT_EQ(answer["httpStatus"], 403) << name << " " << cmd;
            const std::string detail = answer.value("detail", "");
            EXPECT_EQ(detail.rfind("Access denied: '", 0), 0u) << detail;
            EXPECT_NE(detail.find("is not a customer account: "), std::string::npos) << detail;
            EXPECT_NE(detail.find(whyOf(name)), std::string::npos) << detail;
        }
        json data = payload({{"random", 3}, {"path", "secret"}});
        data["username"] = name;
        const json answer = call(&FileHandler::download, "QV.files.download", data);
        EXPECT_EQ(answer["random"], 3) << name;
        EXPECT_EQ(answer["httpStatus"], 403) << name;
        EXPECT_NE(answer.value("detail", "").find(whyOf(name)), std::string::npos) << answer;
    }
    EXPECT_TRUE(std::filesystem::exists(secret));
    EXPECT_EQ(call(&FileHandler::get, "QV.files.get", payload({{"path", "secret"}}))["success"], true);
}

TEST_F(FileHandlerTest, ListsTheBaseWithDotAndDotDot) {
    suiteDir->write("u1/a.txt", "abc");
    ASSERT_EQ(mkdir((home + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink("sub", (home + "/link").c_str()), 0);
    const json all = call(&FileHandler::get, "QV.files.get", payload({{"path", ""}}));
    ASSERT_EQ(all["success"], true) << all.dump();
    json byName;
    for (const auto& e : all["data"]) byName[e["name"].get<std::string>()] = e;
    EXPECT_EQ(byName.size(), 5u) << all.dump();
    EXPECT_EQ(byName["."]["type"], "dir");
    EXPECT_EQ(byName["."]["user"], u1->name());
    EXPECT_FALSE(byName["."].contains("readOnly"));
    EXPECT_EQ(byName[".."]["type"], "dir");
    EXPECT_EQ(byName["a.txt"]["size"], 3);
    EXPECT_EQ(byName["a.txt"]["type"], "file");
    EXPECT_EQ(byName["sub"]["mode"], "0700");
    EXPECT_EQ(byName["a.txt"]["mtime"].get<std::string>().substr(19), "+0000");

    // A link to a directory counts as a file here, but its record is "dir".
    const json files = call(&FileHandler::get, "QV.files.get", payload({{"path", ""}, {"show", {"files"}}}));
    ASSERT_EQ(files["data"].size(), 2u) << files.dump();
    for (const auto& e : files["data"])
        EXPECT_EQ(e["type"], e["name"] == "link" ? "dir" : "file") << e.dump();
    EXPECT_EQ(call(&FileHandler::get, "QV.files.get", payload({{"path", ""}, {"only", {"none"}}})),
              json({{"success", true}, {"data", json::array()}}));
    const json one = call(&FileHandler::get, "QV.files.get", payload({{"path", "a.txt"}}));
    EXPECT_EQ(one["data"]["name"], "a.txt");

    // A base u1 cannot write: "." says so.
    ASSERT_EQ(chown(home.c_str(), 0, 0), 0);
    const json ro = call(&FileHandler::get, "QV.files.get", payload({{"path", ""}, {"only", {"."}}}));
    ASSERT_EQ(ro["data"].size(), 1u) << ro.dump();
    EXPECT_EQ(ro["data"][0]["readOnly"], true);
    ASSERT_EQ(chmod(home.c_str(), 0700), 0);
    EXPECT_EQ(call(&FileHandler::get, "QV.files.get", payload({{"path", ""}})),
              failure("Access denied", 403));
}

TEST_F(FileHandlerTest, ChangesModesAndMakesDirectories) {
    suiteDir->write("u1/f", "x");
    ASSERT_EQ(chown((home + "/f").c_str(), u1->uid(), u1->gid()), 0);
    EXPECT_EQ(call(&FileHandler::changePermissions, "QV.files.perm.change",
                   payload({{"path", "f"}, {"change", {{"mode", "755"}}}})),
              json({{"success", true}}));
    struct stat st {};
    ASSERT_EQ(stat((home + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // u1 may not change u10's file even when it is inside the base.
    suiteDir->write("u1/theirs", "x");
    EXPECT_EQ(call(&FileHandler::changePermissions, "QV.files.perm.change",
                   payload({{"path", "theirs"}, {"change", {{"mode", "777"}}}})),
              failure("Failed to chmod the given file", 500));

    EXPECT_EQ(call(&FileHandler::makeDirectory, "QV.files.mkdir", payload({{"path", "d/"}})),
              json({{"success", true}}));
    EXPECT_EQ(owner(home + "/d"), u1->name() + "\n");
    ASSERT_EQ(stat((home + "/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(call(&FileHandler::makeDirectory, "QV.files.mkdir", payload({{"path", "d"}})),
              json({{"success", true}}));
    EXPECT_EQ(call(&FileHandler::makeDirectory, "QV.files.mkdir", payload({{"path", "f"}})),
              failure("failed to create directory", 500));
}

TEST_F(FileHandlerTest, MovesCopiesAndRemoves) {
    suiteDir->write("u1/a", "A");
    suiteDir->write("u1/b", "B");
    ASSERT_EQ(mkdir((home + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(chown((home + "/dir").c_str(), u1->uid(), u1->gid()), 0);
    suiteDir->write("u1/dir/in", "I");
    ASSERT_EQ(symlink("in", (home + "/dir/ln").c_str()), 0);

    EXPECT_EQ(call(&FileHandler::move, "QV.files.mv", payload({{"from", "a"}, {"to", "b"}})),
              failure("Destination exists", 409));
    EXPECT_EQ(qvtest::readFile(home + "/a"), "A");
    EXPECT_EQ(qvtest::readFile(home + "/b"), "B");
    EXPECT_EQ(call(&FileHandler::move, "QV.files.mv", payload({{"from", "a"}, {"to", "dir/a"}})),
              json({{"success", true}}));
    EXPECT_EQ(qvtest::readFile(home + "/dir/a"), "A");

    // Without "recursive" a directory copies nothing, and still succeeds.
    EXPECT_EQ(call(&FileHandler::copy, "QV.files.cp", payload({{"from", "dir"}, {"to", "c1"}})),
              json({{"success", true}}));
    EXPECT_FALSE(std::filesystem::exists(home + "/c1"));
    EXPECT_EQ(call(&FileHandler::copy, "QV.files.cp",
                   payload({{"from", "dir"}, {"to", "c2"}, {"recursive", true}})),
              json({{"success", true}}));
    EXPECT_EQ(qvtest::readFile(home + "/c2/in"), "I");
    EXPECT_TRUE(std::filesystem::is_symlink(home + "/c2/ln"));
    EXPECT_EQ(owner(home + "/c2/in"), u1->name() + "\n");

    EXPECT_EQ(call(&FileHandler::remove, "QV.files.rm", payload({{"path", "c2"}})),
              failure("failed to remove path", 500));
    EXPECT_EQ(call(&FileHandler::remove, "QV.files.rm", payload({{"path", "c2"}, {"recursive", true}})),
              json({{"success", true}}));
    EXPECT_FALSE(std::filesystem::exists(home + "/c2"));
}

TEST_F(FileHandlerTest, ListsLogFilesSorted) {
    EXPECT_EQ(call(&FileHandler::listLogfiles, "QV.logfiles.list", payload(json::object())),
              json({{"success", true}, {"data", json::array()}}));
    ASSERT_EQ(mkdir((home + "/logs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((home + "/logs/site").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((home + "/logs/dir.log").c_str(), 0755), 0);
    for (const char* name : {"logs/b.log", "logs/a.log", "logs/site/error.log", "logs/c.txt"})
        suiteDir->write(std::string("u1/") + name, "x");
    EXPECT_EQ(call(&FileHandler::listLogfiles, "QV.logfiles.list", payload(json::object())),
              json({{"success", true}, {"data", {"a.log", "b.log", "site/error.log"}}}));
}

// A logs tree too large for one reply is cut at the listing's bounds and
// marked, never sent whole: entries spread over the logs directory and its
// subdirectories, and long names that are not UTF-8.
TEST_F(FileHandlerTest, LogFileListIsCutAtItsBoundsAndMarked) {
    struct Case {
        size_t links;
        size_t nameLength;
        bool cut;
    };
    const Case cases[] = {
        {1000, 12, false},
        {FileHandler::maxListEntries + 10, 12, true},
        {FileHandler::maxListBytes / 700, 240, true},
    };
    const std::string file = suiteDir->write("u1/one", "x");
    for (const Case& c : cases) {
        std::filesystem::remove_all(home + "/logs");
        for (const char* d : {"/logs", "/logs/s1", "/logs/s2"}) ASSERT_EQ(mkdir((home + d).c_str(), 0755), 0);
        for (size_t i = 0; i < c.links; ++i) {
            std::string name = std::to_string(i) + ".log";
            name.insert(0, c.nameLength - name.size(), '\xfe');
            const char* dir = i % 3 == 0 ? "/logs/" : i % 3 == 1 ? "/logs/s1/" : "/logs/s2/";
            ASSERT_EQ(link(file.c_str(), (home + dir + name).c_str()), 0) << strerror(errno);
        }
        const json reply = call(&FileHandler::listLogfiles, "QV.logfiles.list", payload(json::object()));
        ASSERT_EQ(reply["success"], true) << c.links;
        EXPECT_EQ(reply.contains("truncated"), c.cut) << c.links;
        if (c.cut)
            EXPECT_EQ(reply["truncated"], true);
        else
            EXPECT_EQ(reply["data"].size(), c.links);
        EXPECT_LE(reply["data"].size(), FileHandler::maxListEntries);
        EXPECT_LE(reply["data"].dump().size(), FileHandler::maxListBytes);
    }
    std::filesystem::remove_all(home + "/logs");
}

TEST_F(FileHandlerTest, TransferThatCannotStartLeavesNothing) {
    // No data-connection address: every transfer start fails.
    suiteDir->write("u1/f", "data");
    EXPECT_EQ(call(&FileHandler::upload, "QV.files.upload",
                   payload({{"random", 5}, {"path", "f2"}, {"tmpPath", home}, {"size", 4}})),
              json({{"success", false},
                    {"detail", "Failed to connect to server"},
                    {"httpStatus", 503},
                    {"random", 5}}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home), {}), 1);
    const json failed =
        call(&FileHandler::download, "QV.files.download", payload({{"random", 5}, {"path", "f"}}));
    EXPECT_NE(failed.dump().find("Failed to connect to server."), std::string::npos) << failed.dump();
}

// A path into another customer's private directory answers exactly as a
// missing one: nobody learns what such a directory holds.
TEST_F(FileHandlerTest, PrivateDirectoryOfAnotherCustomerLooksMissing) {
    ASSERT_EQ(chmod(other.c_str(), 0700), 0);
    const json missing = failure("File or directory not found", 404);
    struct Case {
        Handler handler;
        const char* cmd;
        json data;
    };
    const Case cases[] = {
        {&FileHandler::get, "QV.files.get", {{"path", "u10/@"}}},
        {&FileHandler::changePermissions,
         "QV.files.perm.change",
         {{"path", "u10/@"}, {"change", {{"mode", "777"}}}}},
        {&FileHandler::remove, "QV.files.rm", {{"path", "u10/@"}}},
        {&FileHandler::move, "QV.files.mv", {{"from", "u10/@"}, {"to", "u1/y"}}},
        {&FileHandler::copy, "QV.files.cp", {{"from", "u10/@"}, {"to", "u1/y"}}},
    };
    for (const auto& c : cases)
        for (const char* name : {"x", "none"}) {
            json data = c.data;
            for (const char* key : {"path", "from"})
                if (data.contains(key)) data[key] = "u10/" + std::string(name);
            // u1's base here is the directory that holds both homes.
            data["username"] = u1->name();
            data["basePath"] = suiteDir->path();
            EXPECT_EQ(call(c.handler, c.cmd, data), missing) << data.dump();
        }
    EXPECT_EQ(qvtest::readFile(other + "/x"), "secret");
    EXPECT_FALSE(std::filesystem::exists(home + "/y"));
}

// A customer who swaps a directory for a link to outside the base, over and
// over, never gets a command to act outside it.
TEST_F(FileHandlerTest, SwappingADirectoryForALinkNeverLeadsOutside) {
    // u1's base is www; u1's own file beside it is outside the base.
    const std::string www = home + "/www", outside = home + "/outside";
    for (const auto& d : {www, www + "/d", outside}) {
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        ASSERT_EQ(chown(d.c_str(), u1->uid(), u1->gid()), 0);
    }
    for (const auto& f : {suiteDir->write("u1/www/d/f", "x"), suiteDir->write("u1/outside/f", "x")}) {
        ASSERT_EQ(chown(f.c_str(), u1->uid(), u1->gid()), 0);
        ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    }
    ASSERT_EQ(symlink("../outside", (www + "/link").c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop)
            renameat2(AT_FDCWD, (www + "/d").c_str(), AT_FDCWD, (www + "/link").c_str(), RENAME_EXCHANGE);
    });
    json data = payload({{"path", "d/f"}, {"change", {{"mode", "0644"}}}});
    data["basePath"] = www;
    const json escapes = failure("Given path escapes base path", 400);
    int changed = 0, refused = 0;
    for (int i = 0; i < 400; ++i) {
        const json reply = call(&FileHandler::changePermissions, "QV.files.perm.change", data);
        if (reply == json({{"success", true}}))
            ++changed;
        else if (reply == escapes)
            ++refused;
        else
            ADD_FAILURE() << reply.dump();
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(changed + refused, 400);
    EXPECT_EQ(qvtest::fileMode(outside + "/f"), 0600u);
}

// A FIFO or socket cannot be copied: the copy fails at once (a FIFO would
// hold the thread) and says which kind it met, also deep in a tree.
TEST_F(FileHandlerTest, CopyOfAFifoOrSocketNamesTheKind) {
    ASSERT_EQ(mkfifo((home + "/pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((home + "/tree").c_str(), 0755), 0);
    ASSERT_EQ(mknod((home + "/tree/sock").c_str(), S_IFSOCK | 0644, 0), 0);
    for (const char* name : {"/pipe", "/tree", "/tree/sock"})
        ASSERT_EQ(lchown((home + name).c_str(), u1->uid(), u1->gid()), 0);
    EXPECT_EQ(call(&FileHandler::copy, "QV.files.cp", payload({{"from", "pipe"}, {"to", "copy"}})),
              failure("Cannot copy a FIFO", 400));
    EXPECT_FALSE(std::filesystem::exists(home + "/copy"));
    EXPECT_EQ(call(&FileHandler::copy, "QV.files.cp",
                   payload({{"from", "tree"}, {"to", "copy"}, {"recursive", true}})),
              failure("Cannot copy a socket", 400));
}

// An entry whose owner and group have no name (a removed account, ids
// restored from elsewhere) is listed with the numbers, as the process list
// shows them, instead of failing its whole directory.
TEST_F(FileHandlerTest, OwnersWithoutANameAreListedAsNumbers) {
    uint32_t id = 3998000 + uint32_t(getpid() % 1000);
    while (getpwuid(id) || getgrgid(id)) ++id;
    const std::string orphan = suiteDir->write("u1/orphan", "x");
    ASSERT_EQ(chown(orphan.c_str(), id, id), 0);
    suiteDir->write("u1/mine", "y");
    const json all = call(&FileHandler::get, "QV.files.get", payload({{"path", ""}}));
    ASSERT_EQ(all["success"], true) << all.dump();
    json byName;
    for (const auto& e : all["data"]) byName[e["name"].get<std::string>()] = e;
    EXPECT_EQ(byName["orphan"]["user"], std::to_string(id));
    EXPECT_EQ(byName["orphan"]["group"], std::to_string(id));
    EXPECT_EQ(byName["mine"]["user"], "root");
    const json one = call(&FileHandler::get, "QV.files.get", payload({{"path", "orphan"}}));
    EXPECT_EQ(one["data"]["user"], std::to_string(id)) << one.dump();
}

// Links are followed, absolute ones too, as long as they stay beneath the
// base: the usual deploy layout current -> <home>/releases/r1 works for
// get, mv and rm; rm and mv act on a link itself wherever it points; an
// absolute link that leaves the base still leads nowhere.
TEST_F(FileHandlerTest, FollowsAbsoluteLinksThatStayBeneathTheBase) {
    ASSERT_EQ(mkdir((home + "/releases").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((home + "/releases/r1").c_str(), 0755), 0);
    for (const char* d : {"/releases", "/releases/r1"})
        ASSERT_EQ(chown((home + d).c_str(), u1->uid(), u1->gid()), 0);
    suiteDir->write("u1/releases/r1/index.php", "<?php");
    ASSERT_EQ(chown((home + "/releases/r1/index.php").c_str(), u1->uid(), u1->gid()), 0);
    ASSERT_EQ(symlink((home + "/releases/r1").c_str(), (home + "/current").c_str()), 0);
    // Through the resolved name of the base, and climbing inside it.
    ASSERT_EQ(symlink((std::filesystem::canonical(home).string() + "//releases/./r1/../r1/index.php").c_str(),
                      (home + "/index").c_str()),
              0);
    ASSERT_EQ(symlink((other + "/x").c_str(), (home + "/outside").c_str()), 0);
    ASSERT_EQ(symlink((home + "/../u10/x").c_str(), (home + "/climbs").c_str()), 0);
    ASSERT_EQ(symlink((home + "/gone").c_str(), (home + "/dangling").c_str()), 0);
    // ".." after a link climbs from its target: "up" is the base, "upper"
    // above it.
    ASSERT_EQ(symlink((home + "/current/../..").c_str(), (home + "/up").c_str()), 0);
    ASSERT_EQ(symlink((home + "/current/../../..").c_str(), (home + "/upper").c_str()), 0);

    const json listed = call(&FileHandler::get, "QV.files.get", payload({{"path", "current"}}));
    ASSERT_EQ(listed["success"], true) << listed.dump();
    bool found = false;
    for (const auto& e : listed["data"]) found = found || e["name"] == "index.php";
    EXPECT_TRUE(found) << listed.dump();
    EXPECT_EQ(
        call(&FileHandler::get, "QV.files.get", payload({{"path", "current/index.php"}}))["data"]["size"], 5);
    EXPECT_EQ(call(&FileHandler::get, "QV.files.get", payload({{"path", "index"}}))["data"]["size"], 5);
    const json escapes = failure("Given path escapes base path", 400);
    EXPECT_EQ(
        call(&FileHandler::get, "QV.files.get", payload({{"path", "up"}, {"only", {"current"}}}))["data"]
            .size(),
        1u);
    for (const char* path : {"outside", "climbs", "upper", "current/../../u10/x"})
        EXPECT_EQ(call(&FileHandler::get, "QV.files.get", payload({{"path", path}})), escapes) << path;
    EXPECT_EQ(call(&FileHandler::changePermissions, "QV.files.perm.change",
                   payload({{"path", "outside"}, {"change", {{"mode", "0777"}}}})),
              escapes);
    EXPECT_EQ(call(&FileHandler::copy, "QV.files.cp", payload({{"from", "outside"}, {"to", "copy"}})),
              escapes);

    EXPECT_EQ(call(&FileHandler::move, "QV.files.mv",
                   payload({{"from", "current/index.php"}, {"to", "current/i.php"}})),
              json({{"success", true}}));
    EXPECT_EQ(qvtest::readFile(home + "/releases/r1/i.php"), "<?php");
    EXPECT_EQ(call(&FileHandler::remove, "QV.files.rm", payload({{"path", "current/i.php"}})),
              json({{"success", true}}));
    EXPECT_FALSE(std::filesystem::exists(home + "/releases/r1/i.php"));
    // The links themselves, wherever they point.
    EXPECT_EQ(call(&FileHandler::move, "QV.files.mv", payload({{"from", "outside"}, {"to", "moved"}})),
              json({{"success", true}}));
    EXPECT_TRUE(std::filesystem::is_symlink(home + "/moved"));
    for (const char* link : {"current", "moved", "dangling", "climbs"}) {
        EXPECT_EQ(call(&FileHandler::remove, "QV.files.rm", payload({{"path", link}})),
                  json({{"success", true}}))
            << link;
        EXPECT_FALSE(std::filesystem::is_symlink(home + "/" + link)) << link;
    }
    EXPECT_TRUE(std::filesystem::is_directory(home + "/releases/r1"));
    EXPECT_EQ(qvtest::readFile(other + "/x"), "secret");
}

// A dangling link and a link into a directory the customer may not search
// are listed with their own records instead of failing the listing.
TEST_F(FileHandlerTest, ListsLinksItsTargetsCannotBeRead) {
    ASSERT_EQ(chmod(other.c_str(), 0700), 0);
    ASSERT_EQ(symlink("nowhere", (home + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink((other + "/x").c_str(), (home + "/private").c_str()), 0);
    suiteDir->write("u1/a", "A");
    const json all = call(&FileHandler::get, "QV.files.get", payload({{"path", ""}}));
    ASSERT_EQ(all["success"], true) << all.dump();
    json byName;
    for (const auto& e : all["data"]) byName[e["name"].get<std::string>()] = e;
    for (const char* name : {"dangling", "private"}) {
        EXPECT_EQ(byName[name]["type"], "file") << name;
        EXPECT_EQ(byName[name]["mode"], "0777") << name;
    }
    EXPECT_EQ(byName["a"]["size"], 1);
    // And the panel can remove them.
    EXPECT_EQ(call(&FileHandler::remove, "QV.files.rm", payload({{"path", "dangling"}})),
              json({{"success", true}}));
    EXPECT_FALSE(std::filesystem::is_symlink(home + "/dangling"));
}

// Directories an upload creates get permission bits only, never set-id bits.
TEST_F(FileHandlerTest, UploadCreatesDirectoriesWithPermissionBitsOnly) {
    // No data-connection address: the transfer cannot start, the directories stay.
    EXPECT_EQ(
        call(&FileHandler::upload, "QV.files.upload",
             payload(
                 {{"random", 6}, {"path", "n1/n2/f"}, {"tmpPath", home}, {"size", 4}, {"dirPerms", 0777}})),
        json({{"success", false},
              {"detail", "Failed to connect to server"},
              {"httpStatus", 503},
              {"random", 6}}));
    for (const char* d : {"/n1", "/n1/n2"}) {
        EXPECT_EQ(qvtest::fileMode(home + d), 0777u) << d;
        EXPECT_EQ(owner(home + d), u1->name() + "\n") << d;
    }
    // A number beyond the mode bits is refused, not cut to 0000 (which made
    // a directory she could not enter, then 403).
    EXPECT_EQ(call(&FileHandler::upload, "QV.files.upload",
                   payload({{"random", 7},
                            {"path", "n3/f"},
                            {"tmpPath", home},
                            {"size", 4},
                            {"dirPerms", int64_t(1) << 40}})),
              json({{"success", false},
                    {"detail", "Invalid dirPerms 1099511627776: permission bits (0 to 07777) expected"},
                    {"httpStatus", 400},
                    {"random", 7}}));
    EXPECT_FALSE(std::filesystem::exists(home + "/n3"));
    // Set-id and sticky bits are refused as perm.change refuses them (04755
    // answered success and made 0755).
    for (const auto& [mode, shown] : {std::pair{04755, "04755"}, std::pair{02755, "02755"},
                                      std::pair{01777, "01777"}, std::pair{07777, "07777"}}) {
        SCOPED_TRACE(shown);
        EXPECT_EQ(
            call(&FileHandler::upload, "QV.files.upload",
                 payload(
                     {{"random", 8}, {"path", "n4/f"}, {"tmpPath", home}, {"size", 4}, {"dirPerms", mode}})),
            json({{"success", false},
                  {"detail",
                   std::string("Invalid dirPerms ") + shown +
                       ": set-user-ID, set-group-ID and sticky bits are not set by the file manager"},
                  {"httpStatus", 400},
                  {"random", 8}}));
    }
    EXPECT_FALSE(std::filesystem::exists(home + "/n4"));
}

// Her open uploads each hold a window of space from the start: past her
// number of them, or past what they may reserve together, an upload is
// refused with 503 and the reason before anything is reserved or made;
// another customer's is not counted against hers, and an upload that
// fits goes on.
TEST_F(FileHandlerTest, UploadsPastTheAccountsBudgetAreRefusedWithTheReason) {
    struct Restore {
        ~Restore() { UploadBudget::setBounds(0, 0, 0, 0); }
    } restore;
    const uint64_t window = FileTransferClient::RESERVE_WINDOW;
    auto upload = [&](const std::string& path, int64_t size) {
        return call(&FileHandler::upload, "QV.files.upload",
                    payload({{"random", 5}, {"path", path}, {"tmpPath", home}, {"size", size}}));
    };
    auto answer = [](const std::string& detail, int status) {
        json expected = failure(detail, status);
        expected["random"] = 5;
        return expected;
    };
    UploadBudget::setBounds(1, 2 * window, 0, 0);
    {
        auto held = UploadBudget::take(u1->uid(), window);
        EXPECT_EQ(upload("a", 8 << 20), answer("Too many uploads open for this account", 503));
    }
    UploadBudget::setBounds(8, 2 * window, 0, 0);
    {
        auto held = UploadBudget::take(u1->uid(), window + 1);
        auto his = UploadBudget::take(u10->uid(), 2 * window);
        EXPECT_EQ(upload("b", 8 << 20),
                  answer("Too much space reserved by this account's open uploads", 503));
        // What it reserves is its window, or its whole size when smaller.
        EXPECT_EQ(upload("c", 1024), answer("Failed to connect to server", 503));
    }
    // A second name of her uid is her: it shares her budget.
    clienttest::TestUser alias("qvf1a", home,
                               {"-o", "-u", std::to_string(u1->uid()), "-g", std::to_string(u1->gid())});
    ASSERT_TRUE(alias.created());
    UploadBudget::setBounds(1, 2 * window, 0, 0);
    {
        auto held = UploadBudget::take(u1->uid(), window);
        json data = payload({{"random", 5}, {"path", "d"}, {"tmpPath", home}, {"size", 8 << 20}});
        data["username"] = alias.name();
        EXPECT_EQ(call(&FileHandler::upload, "QV.files.upload", data),
                  answer("Too many uploads open for this account", 503));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home), {}), 0);
    EXPECT_EQ(UploadBudget::open(u1->uid()), 0u);
}

// An upload larger than the room left fails before any byte arrives, with
// nothing left behind; one that fits gets as far as the data connection.
TEST_F(FileHandlerTest, UploadLargerThanTheRoomLeftFailsAtOnce) {
    for (const char* program : {"unshare"}) QV_REQUIRE_PROGRAM(program);
    auto result = qvtest::runSelfUnder({"unshare", "-m", "--propagation", "private"},
                                       "FileHandlerTest.UploadReservationInner", "QV_FILEHANDLER_RESERVE");
    QV_EXPECT_INNER_TESTS_PASSED(result, "mount namespace");
}

TEST_F(FileHandlerTest, UploadReservationInner) {
    if (!getenv("QV_FILEHANDLER_RESERVE")) GTEST_SKIP() << "runs inside the reservation test";
    const std::string options =
        "size=1m,mode=0755,uid=" + std::to_string(u1->uid()) + ",gid=" + std::to_string(u1->gid());
    ASSERT_EQ(mount("tmpfs", home.c_str(), "tmpfs", 0, options.c_str()), 0) << strerror(errno);
    EXPECT_EQ(call(&FileHandler::upload, "QV.files.upload",
                   payload({{"random", 7}, {"path", "big"}, {"tmpPath", home}, {"size", 8 << 20}})),
              json({{"success", false},
                    {"detail", "Error while creating the file"},
                    {"httpStatus", 500},
                    {"random", 7}}));
    EXPECT_EQ(call(&FileHandler::upload, "QV.files.upload",
                   payload({{"random", 8}, {"path", "small"}, {"tmpPath", home}, {"size", 256 << 10}})),
              json({{"success", false},
                    {"detail", "Failed to connect to server"},
                    {"httpStatus", 503},
                    {"random", 8}}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home), {}), 0);
    umount(home.c_str());
}

// A file system she mounted herself (FUSE, open to others with allow_other)
// may hold any look at a file for good (here every look at its file's name
// does): a download, a stream or an upload there, or into a directory to be
// made there, is refused with the mount point before anything is looked up
// in it, and her file beside it still goes as far as the data connection.
TEST_F(FileHandlerTest, TransfersIntoAFileSystemACustomerMountedAreRefused) {
#ifndef QVTEST_STUCKFS
    if (qvtest::inCi()) FAIL() << "built without libfuse3";
    GTEST_SKIP() << "built without libfuse3 (scripts/install-deps installs it)";
#else
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    const std::string mnt = home + "/mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    ASSERT_EQ(chown(mnt.c_str(), u1->uid(), u1->gid()), 0);
    const std::string beside = suiteDir->write("u1/f", "data");
    ASSERT_EQ(chown(beside.c_str(), u1->uid(), u1->gid()), 0);
    const std::string marker = suiteDir->file("held");
    const pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        // Hers: the mount records the real user, while root's effective id
        // lets the daemon mount without the setuid helper.
        if (setresgid(u1->gid(), 0, 0) != 0 || setresuid(u1->uid(), 0, 0) != 0) _exit(126);
        execl(QVTEST_STUCKFS, QVTEST_STUCKFS, "--hold-look", marker.c_str(), "-f", "-o", "allow_other",
              mnt.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // A look that reached her file system is let go in the end (the test
    // would otherwise hang in it), and then counts as a failure.
    std::atomic<bool> over{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(daemon, SIGKILL);
    });
    struct Mount {
        pid_t daemon;
        std::string at;
        std::atomic<bool>& over;
        std::thread& watchdog;
        ~Mount() {
            over = true;
            watchdog.join();
            waitpid(daemon, nullptr, 0);
            umount2(at.c_str(), MNT_DETACH);
        }
    } mount{daemon, mnt, over, watchdog};
    // Up once its root is: the file's own status would hold the look.
    struct statfs fs {};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(qvtest::kReadyWait);
    while ((statfs(mnt.c_str(), &fs) != 0 || fs.f_type != 0x65735546) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fs.f_type != 0x65735546) {
        if (waitpid(daemon, nullptr, WNOHANG) == daemon && !qvtest::inCi())
            GTEST_SKIP() << "cannot mount a FUSE file system here";
        FAIL() << "the file system did not come up";
    }
    const json refused = {
        {"success", false},
        {"detail", "Refused: " + mnt + " is a file system mounted by an account other than root"},
        {"httpStatus", 403},
        {"random", 5}};
    EXPECT_EQ(
        call(&FileHandler::download, "QV.files.download", payload({{"random", 5}, {"path", "mnt/stuck"}})),
        refused);
    EXPECT_EQ(call(&FileHandler::stream, "QV.files.stream",
                   payload({{"random", 5}, {"path", "mnt/stuck"}, {"offset", 10}})),
              refused);
    EXPECT_EQ(call(&FileHandler::upload, "QV.files.upload",
                   payload({{"random", 5}, {"path", "mnt/new"}, {"tmpPath", home}, {"size", 4}})),
              refused);
    EXPECT_EQ(call(&FileHandler::upload, "QV.files.upload",
                   payload({{"random", 5}, {"path", "up"}, {"tmpPath", mnt}, {"size", 4}})),
              refused);
    EXPECT_EQ(call(&FileHandler::upload, "QV.files.upload",
                   payload({{"random", 5}, {"path", "mnt/new/f"}, {"tmpPath", home}, {"size", 4}})),
              refused);
    // Links of hers that lead into it, relative or absolute, as the file
    // itself or as a directory on the way: the mount's root is refused as
    // it is reached, before the name behind it is looked up.
    for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>>{
             {"ln", "mnt/stuck"}, {"abs", mnt + "/stuck"}, {"up", "./mnt"}}) {
        ASSERT_EQ(symlink(target.c_str(), (home + "/" + link).c_str()), 0);
        ASSERT_EQ(lchown((home + "/" + link).c_str(), u1->uid(), u1->gid()), 0);
    }
    for (const char* path : {"ln", "abs", "up/stuck"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(call(&FileHandler::download, "QV.files.download", payload({{"random", 5}, {"path", path}})),
                  refused);
    }
    EXPECT_EQ(call(&FileHandler::stream, "QV.files.stream",
                   payload({{"random", 5}, {"path", "abs"}, {"offset", 10}})),
              refused);
    for (const char* path : {"ln/x", "up/stuck/x", "abs/new/x", "mnt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(call(&FileHandler::upload, "QV.files.upload",
                       payload({{"random", 5}, {"path", path}, {"tmpPath", home}, {"size", 4}})),
                  refused);
    }
    EXPECT_EQ(call(&FileHandler::upload, "QV.files.upload",
                   payload({{"random", 5}, {"path", "x"}, {"tmpPath", home + "/abs"}, {"size", 4}})),
              refused);
    // Nothing was looked up in her file system.
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    const json failed =
        call(&FileHandler::download, "QV.files.download", payload({{"random", 5}, {"path", "f"}}));
    EXPECT_NE(failed.dump().find("Failed to connect to server."), std::string::npos) << failed.dump();
#endif
}

// A recursive copy whose target lies inside its source (also through a
// link, or from the base itself) is refused before anything is written; a
// target beside the source is fine.
TEST_F(FileHandlerTest, CopyIntoItsOwnSubtreeIsRefusedWithNothingWritten) {
    for (const char* d : {"/self", "/self/sub"}) {
        ASSERT_EQ(mkdir((home + d).c_str(), 0755), 0);
        ASSERT_EQ(chown((home + d).c_str(), u1->uid(), u1->gid()), 0);
    }
    suiteDir->write("u1/self/sub/f", "data");
    ASSERT_EQ(symlink("self/sub", (home + "/into").c_str()), 0);
    const json refused = failure("Cannot copy a directory into itself", 400);
    const std::pair<const char*, const char*> cases[] = {{"self", "self/x"},
                                                         {"self", "self/sub/x"},
                                                         {"self", "into/x"},
                                                         {"", "self/x"},
                                                         {"self/", "self/sub/y"}};
    for (const auto& [from, to] : cases)
        EXPECT_EQ(call(&FileHandler::copy, "QV.files.cp",
                       payload({{"from", from}, {"to", to}, {"recursive", true}})),
                  refused)
            << from << " -> " << to;
    EXPECT_EQ(qvtest::run({"find", home + "/self"}).out,
              home + "/self\n" + home + "/self/sub\n" + home + "/self/sub/f\n");
    EXPECT_EQ(call(&FileHandler::copy, "QV.files.cp",
                   payload({{"from", "self/sub"}, {"to", "self/copy"}, {"recursive", true}})),
              json({{"success", true}}));
    EXPECT_EQ(qvtest::readFile(home + "/self/copy/f"), "data");
}

// A file lease the customer holds on their own file would hold every
// worker that opens it for the lease-break time: each command fails at
// once, and another customer's command is answered at once.
TEST_F(FileHandlerTest, LeasedFileFailsItsCommandAtOnce) {
    const std::string path = suiteDir->write("u1/leased", "data");
    ASSERT_EQ(chown(path.c_str(), u1->uid(), u1->gid()), 0);
    UniqueFd holder(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGIO, &ignore, &old), 0);
    ASSERT_EQ(fcntl(holder.get(), F_SETLEASE, F_WRLCK), 0) << strerror(errno);
    const auto start = std::chrono::steady_clock::now();
    const json unexpected = {
        {"success", false}, {"detail", "Unexpected error occured"}, {"httpStatus", 500}, {"random", 9}};
    EXPECT_EQ(call(&FileHandler::download, "QV.files.download", payload({{"random", 9}, {"path", "leased"}})),
              unexpected);
    EXPECT_EQ(call(&FileHandler::stream, "QV.files.stream",
                   payload({{"random", 9}, {"path", "leased"}, {"offset", 0}})),
              unexpected);
    EXPECT_EQ(call(&FileHandler::upload, "QV.files.upload",
                   payload({{"random", 9}, {"path", "leased"}, {"tmpPath", home}, {"size", 0}})),
              unexpected);
    EXPECT_EQ(call(&FileHandler::copy, "QV.files.cp", payload({{"from", "leased"}, {"to", "copy"}})),
              failure("failed to move path", 500));
    json theirs = payload({{"path", "x"}});
    theirs["username"] = u10->name();
    theirs["basePath"] = other;
    EXPECT_EQ(call(&FileHandler::get, "QV.files.get", theirs)["success"], true);
    // Below the lease-break time that a single wait for the holder takes.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(std::stoi(qvtest::readFile("/proc/sys/fs/lease-break-time"))));
    EXPECT_EQ(fcntl(holder.get(), F_SETLEASE, F_UNLCK), 0);
    holder.reset();
    sigaction(SIGIO, &old, nullptr);
    EXPECT_EQ(qvtest::readFile(path), "data");
}

// Hard links cost no inode: a listing of very many, or of very long names,
// is cut at its bounds and marked, in place of an answer above the packet
// bound.
TEST_F(FileHandlerTest, ListingIsCutAtItsBoundsAndMarked) {
    struct Case {
        size_t links;
        size_t nameLength;
        bool cut;
    };
    const Case cases[] = {
        {1000, 8, false},
        {FileHandler::maxListEntries + 10, 8, true},
        {FileHandler::maxListBytes / 320, 250, true},
    };
    const std::string file = suiteDir->write("u1/one", "x");
    for (const Case& c : cases) {
        const std::string many = home + "/many";
        std::filesystem::remove_all(many);
        ASSERT_EQ(mkdir(many.c_str(), 0755), 0);
        for (size_t i = 0; i < c.links; ++i) {
            std::string name = std::to_string(i);
            name.insert(0, c.nameLength - name.size(), 'n');
            ASSERT_EQ(link(file.c_str(), (many + "/" + name).c_str()), 0) << strerror(errno);
        }
        // A name that is no UTF-8 is measured as it is sent.
        ASSERT_EQ(link(file.c_str(), (many + "/bad\xff").c_str()), 0);
        const json reply = call(&FileHandler::get, "QV.files.get", payload({{"path", "many"}}));
        ASSERT_EQ(reply["success"], true) << c.links;
        EXPECT_EQ(reply.contains("truncated"), c.cut) << c.links;
        if (c.cut) {
            EXPECT_EQ(reply["truncated"], true);
            EXPECT_GT(reply["data"].size(), FileHandler::maxListEntries / 8) << c.links;
        } else {
            // ".", ".." and the bad name besides the links.
            EXPECT_EQ(reply["data"].size(), c.links + 3);
        }
        EXPECT_LE(reply["data"].size(), FileHandler::maxListEntries);
        EXPECT_LE(reply["data"].dump().size(), FileHandler::maxListBytes);
    }
    std::filesystem::remove_all(home + "/many");
}

// Every byte string comes back from its listed form; UTF-8 names keep their
// text, and only a backslash that would read as an escape is escaped.
TEST(FileHandlerNames, EncodingRoundTripsAndLeavesUtf8Alone) {
    const struct {
        std::string raw, listed;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
         "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"n\xff\xfe", "n\\xff\\xfe"},
        {"n\\xff", "n\\x5cxff"},  // a name that looks like the escape
        {"a\\x5c", "a\\x5cx5c"},
        {"a\\b\\x41\\x7f\\xg0\\", "a\\b\\x41\\x7f\\xg0\\"},  // backslashes no escape would take
        {"a\xc3", "a\\xc3"},                                 // cut sequence
        {"\xc3(", "\\xc3("},
        {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\\\xff", "\\\\xff"},
        {"\\x\xff", "\\x\\xff"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listed);
        EXPECT_EQ(FileHandler::encodeName(c.raw), c.listed);
        EXPECT_EQ(FileHandler::decodePath(c.listed), c.raw);
        EXPECT_EQ(json::parse(json(c.listed).dump()), c.listed);
    }
    // Upper-case digits are read as well; escapes that encoding never
    // writes stay text, so no path can smuggle a NUL or a slash.
    EXPECT_EQ(FileHandler::decodePath("n\\xFF\\x5C"), "n\xff\\");
    EXPECT_EQ(FileHandler::decodePath("a\\x00b\\x2fc"), "a\\x00b\\x2fc");
    // Every two-byte string round-trips.
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            const std::string raw{char(a), char(b), 'x', '\xff'};
            const std::string listed = FileHandler::encodeName(raw);
            ASSERT_EQ(FileHandler::decodePath(listed), raw) << a << " " << b;
        }
}

// A file whose name is not UTF-8 (or looks like the escape) is listed, and
// the listed name moves, copies and removes that very file.
TEST_F(FileHandlerTest, ListedNamesAddressTheirFilesAgain) {
    const std::string names[] = {"n\xff\xfe", "n\\xff", "\xc3\xa9t\xc3\xa9", "a\\x5c\xe9"};
    for (const std::string& raw : names) {
        SCOPED_TRACE(FileHandler::encodeName(raw));
        suiteDir->write("u1/" + raw, "content");
        std::string listed;
        const json listing = call(&FileHandler::get, "QV.files.get", payload({{"path", ""}}));
        size_t shown = 0;
        for (const json& entry : listing["data"]) {
            const std::string name = entry["name"];
            if (name == "." || name == "..") continue;
            listed = name;
            ++shown;
        }
        ASSERT_EQ(shown, 1u) << listing;
        EXPECT_EQ(listed, FileHandler::encodeName(raw));
        EXPECT_EQ(call(&FileHandler::get, "QV.files.get", payload({{"path", listed}}))["data"]["name"],
                  listed);
        EXPECT_EQ(call(&FileHandler::get, "QV.files.get",
                       payload({{"path", ""}, {"only", json::array({listed})}}))["data"]
                      .size(),
                  1u);

        EXPECT_EQ(call(&FileHandler::copy, "QV.files.cp", payload({{"from", listed}, {"to", listed + ".c"}})),
                  json({{"success", true}}));
        EXPECT_EQ(qvtest::readFile(home + "/" + raw + ".c"), "content");
        EXPECT_EQ(
            call(&FileHandler::move, "QV.files.mv", payload({{"from", listed}, {"to", "moved-" + listed}})),
            json({{"success", true}}));
        EXPECT_FALSE(std::filesystem::exists(home + "/" + raw));
        EXPECT_EQ(qvtest::readFile(home + "/moved-" + raw), "content");
        for (const std::string& left : {"moved-" + listed, listed + ".c"})
            EXPECT_EQ(call(&FileHandler::remove, "QV.files.rm", payload({{"path", left}})),
                      json({{"success", true}}));
        EXPECT_TRUE(std::filesystem::is_empty(home));
    }
}

// Small inputs the panel got wrong: "-1" set 0777 (stoul wraps), "abc" and a
// size of 2^64 left as uncaught exceptions logged EMERG, and an empty rm
// path emptied the whole home before it answered 500. Each is refused with
// its reason, before anything changes, and logged as a WARNING.
TEST_F(FileHandlerTest, RefusedSmallInputsChangeNothingAndSayWhy) {
    const std::string file = suiteDir->write("u1/f", "x");
    ASSERT_EQ(chown(file.c_str(), u1->uid(), u1->gid()), 0);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(mkdir((home + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(chown((home + "/sub").c_str(), u1->uid(), u1->gid()), 0);
    struct Case {
        Handler handler;
        const char* cmd;
        json data;
        json expected;
    };
    auto badMode = [](const std::string& shown) {
        return failure("Invalid mode '" + shown + "': an octal number of permission bits expected", 400);
    };
    // Refused, not dropped behind a success (the file stayed 0640 while
    // "4755" answered success with 0755).
    auto setId = [](const std::string& shown) {
        return failure("Invalid mode '" + shown +
                           "': set-user-ID, set-group-ID and sticky bits are not set by the file manager",
                       400);
    };
    const json noBase = failure("Cannot remove the base directory", 400);
    const std::vector<Case> cases = {
        {&FileHandler::changePermissions,
         "QV.files.perm.change",
         {{"path", "f"}, {"change", {{"mode", "-1"}}}},
         badMode("-1")},
        {&FileHandler::changePermissions,
         "QV.files.perm.change",
         {{"path", "f"}, {"change", {{"mode", "abc"}}}},
         badMode("abc")},
        {&FileHandler::changePermissions,
         "QV.files.perm.change",
         {{"path", "f"}, {"change", {{"mode", ""}}}},
         badMode("")},
        {&FileHandler::changePermissions,
         "QV.files.perm.change",
         {{"path", "f"}, {"change", {{"mode", "0x1ff"}}}},
         badMode("0x1ff")},
        {&FileHandler::changePermissions,
         "QV.files.perm.change",
         {{"path", "f"}, {"change", {{"mode", "17777"}}}},
         badMode("17777")},
        {&FileHandler::changePermissions,
         "QV.files.perm.change",
         {{"path", "f"}, {"change", {{"mode", "7 55"}}}},
         badMode("7 55")},
        {&FileHandler::changePermissions,
         "QV.files.perm.change",
         {{"path", "f"}, {"change", {{"mode", "4755"}}}},
         setId("4755")},
        {&FileHandler::changePermissions,
         "QV.files.perm.change",
         {{"path", "f"}, {"change", {{"mode", "02750"}}}},
         setId("02750")},
        {&FileHandler::changePermissions,
         "QV.files.perm.change",
         {{"path", "f"}, {"change", {{"mode", "1777"}}}},
         setId("1777")},
        {&FileHandler::remove, "QV.files.rm", {{"path", ""}, {"recursive", true}}, noBase},
        {&FileHandler::remove, "QV.files.rm", {{"path", "."}, {"recursive", true}}, noBase},
        {&FileHandler::remove, "QV.files.rm", {{"path", "sub/.."}, {"recursive", true}}, noBase},
        {&FileHandler::remove, "QV.files.rm", {{"path", "./"}}, noBase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.dump());
        log.clear();
        EXPECT_EQ(call(c.handler, c.cmd, payload(c.data)), c.expected);
        bool warned = false;
        for (const auto& line : log.lines()) {
            EXPECT_GT(line.level, Log::ERR) << line.msg;
            warned = warned || (line.level == Log::WARNING && line.msg.rfind("Refused request: ", 0) == 0);
        }
        EXPECT_TRUE(warned) << log.all();
    }
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(std::filesystem::is_directory(home + "/sub"));
    // A valid mode still works, leading zeros and all.
    EXPECT_EQ(call(&FileHandler::changePermissions, "QV.files.perm.change",
                   payload({{"path", "f"}, {"change", {{"mode", "0600"}}}})),
              json({{"success", true}}));
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A size no 64-bit integer holds: the router's clear 400, a WARNING.
    log.clear();
    const std::string text =
        payload({{"random", 5}, {"path", "up"}, {"tmpPath", home}, {"size", 18446744073709551616.0}}).dump();
    feed(qvcptest::wire("QV.files.upload", text, ++task));
    QvcpConnection::runHandler(*received.back(), nullptr, &FileHandler::upload, nullptr);
    qvcptest::Packet p;
    ASSERT_TRUE(readPacket(reader, p));
    EXPECT_NE(p.parsed().dump().find("Number out of range for 'size'"), std::string::npos) << p.parsed();
    for (const auto& line : log.lines()) EXPECT_GT(line.level, Log::ERR) << line.msg;
    EXPECT_FALSE(std::filesystem::exists(home + "/up"));
}

// The transfer commands' numbers: one that no 64-bit integer holds (2^64 as
// a float, 2^63 as an unsigned), or that is no number, is refused with the
// reason, 400 and the request's random, logged below ERR, with nothing
// started or left behind; a number in range goes on as ever (here as far as
// the data connection, which no panel takes).
TEST_F(FileHandlerTest, TransferNumbersOutOfRangeAreRefusedWithTheReason) {
    const std::string followed = suiteDir->write("u1/log", "a\nb\n");
    ASSERT_EQ(chown(followed.c_str(), u1->uid(), u1->gid()), 0);
    struct Case {
        Handler handler;
        const char* cmd;
        json data;
        std::string detail;
    };
    const json upload = {{"path", "up"}, {"tmpPath", home}};
    auto withSize = [&](json size) {
        json data = upload;
        data["size"] = std::move(size);
        return data;
    };
    const std::vector<Case> cases = {
        {&FileHandler::stream,
         "QV.files.stream",
         {{"path", "log"}, {"offset", 18446744073709551616.0}},
         "Number out of range for 'offset'"},
        {&FileHandler::stream,
         "QV.files.stream",
         {{"path", "log"}, {"offset", -1e300}},
         "Number out of range for 'offset'"},
        {&FileHandler::stream,
         "QV.files.stream",
         {{"path", "log"}, {"offset", uint64_t(1) << 63}},
         "Number out of range for 'offset'"},
        {&FileHandler::stream,
         "QV.files.stream",
         {{"path", "log"}, {"offset", "100"}},
         "Invalid 'offset': a number expected"},
        {&FileHandler::upload, "QV.files.upload", withSize(uint64_t(1) << 63),
         "Number out of range for 'size'"},
        {&FileHandler::upload, "QV.files.upload", withSize(18446744073709551616.0),
         "Number out of range for 'size'"},
        {&FileHandler::upload, "QV.files.upload", withSize(-1), "size must not be negative"},
        {&FileHandler::upload, "QV.files.upload", withSize("4"), "Invalid 'size': a number expected"},
        // Neither a truth value nor a fraction is taken as some integer, and
        // a negative offset is no place in the file.
        {&FileHandler::upload, "QV.files.upload", withSize(true), "Invalid 'size': a number expected"},
        {&FileHandler::upload, "QV.files.upload", withSize(4.5), "Invalid 'size': a whole number expected"},
        {&FileHandler::stream,
         "QV.files.stream",
         {{"path", "log"}, {"offset", -1}},
         "offset must not be negative"},
        {&FileHandler::stream,
         "QV.files.stream",
         {{"path", "log"}, {"offset", 1.5}},
         "Invalid 'offset': a whole number expected"},
        {&FileHandler::stream,
         "QV.files.stream",
         {{"path", "log"}, {"offset", false}},
         "Invalid 'offset': a number expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.dump());
        log.clear();
        json data = c.data;
        data["random"] = 9;
        json expected = failure(c.detail, 400);
        expected["random"] = 9;
        EXPECT_EQ(call(c.handler, c.cmd, payload(data)), expected);
        for (const auto& line : log.lines()) EXPECT_GT(line.level, Log::ERR) << line.msg;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home), {}), 1);
    // In range, and past the file's start: the stream gets as far as the
    // data connection.
    EXPECT_NE(call(&FileHandler::stream, "QV.files.stream",
                   payload({{"random", 9}, {"path", "log"}, {"offset", 1e18}}))
                  .dump()
                  .find("Failed to connect to server."),
              std::string::npos);
}
