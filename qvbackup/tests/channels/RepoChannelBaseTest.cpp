#include "channels/RepoChannelBase.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

struct Target : Channels::RepoChannelBase {
    using RepoChannelBase::host;
    using RepoChannelBase::ionice;
    using RepoChannelBase::name;
    using RepoChannelBase::nice;
    using RepoChannelBase::password;
    using RepoChannelBase::port;
    using RepoChannelBase::protocol;
    using RepoChannelBase::sshCommandBase;
    using RepoChannelBase::sshKey;
    using RepoChannelBase::sshPassword;
    using RepoChannelBase::sshUser;
    using RepoChannelBase::user;
};

json sftp(json extra = json::object()) {
    json s = {
        {"protocol", "ssh/sftp"}, {"host", "h"}, {"path", "/r"}, {"auth", {{"user", "u"}, {"key", "K"}}}};
    s.update(extra);
    return s;
}

TEST(ReadRepoTarget, LocalNeedsNoLoginAndIgnoresThePort) {
    Target t;
    t.readRepoTarget({{"protocol", "local"}, {"path", "/r"}, {"port", 2}, {"host", 5}});
    EXPECT_EQ(t.port, 22);
    EXPECT_EQ(t.host, "");
    EXPECT_EQ(t.user, "quelvane");
    EXPECT_EQ(t.password, "");
    EXPECT_FALSE(t.nice.has_value());
}

TEST(ReadRepoTarget, Conversions) {
    struct Case {
        json extra;
        uint16_t port;
        std::optional<int> nice;
        std::optional<int> ionice;
    };
    const Case cases[] = {
        {{{"port", true}}, 1, std::nullopt, std::nullopt},
        {{{"port", 0}}, 0, std::nullopt, std::nullopt},
        {{{"port", 65535.5}}, 65535, std::nullopt, std::nullopt},
        {{{"nice", 3.9}}, 22, 3, std::nullopt},
        // A request may lower the tools' priority, never raise it.
        {{{"nice", -15}, {"ionice", -1}}, 22, 0, 4},
        {{{"ionice", 0}}, 22, std::nullopt, 4},
        {{{"ionice", 3}}, 22, std::nullopt, 4},
        {{{"ionice", 5}}, 22, std::nullopt, 5},
        {{{"nice", 40}, {"ionice", 9}}, 22, 19, 7},
        {{{"nice", -1e9}, {"ionice", 1e18}}, 22, 0, 7},
    };
    for (const Case& c : cases) {
        Target t;
        t.readRepoTarget(sftp(c.extra));
        EXPECT_EQ(t.port, c.port) << c.extra;
        EXPECT_EQ(t.nice, c.nice) << c.extra;
        EXPECT_EQ(t.ionice, c.ionice) << c.extra;
    }
    // Numbers no integer holds, and ports that do not exist.
    const std::pair<json, std::string> refused[] = {
        {{{"port", 70000}}, "Invalid ssh port"},
        {{{"port", -1}}, "Invalid ssh port"},
        {{{"port", 1e300}}, "Number out of range for 'port'"},
        {{{"nice", 1e300}}, "Number out of range for 'nice'"},
        {{{"ionice", -1e300}}, "Number out of range for 'ionice'"},
    };
    for (const auto& c : refused) {
        Target t;
        EXPECT_EQ(qvtest::errorText([&] { t.readRepoTarget(sftp(c.first)); }), c.second) << c.first;
    }
    Target t;
    EXPECT_THROW(t.readRepoTarget(sftp({{"ionice", "5"}})), json::type_error);
    Target k;
    k.readRepoTarget(sftp({{"auth", {{"user", "u"}, {"key", "A\n"}, {"password", "p"}}},
                           {"name", "n"},
                           {"user", "x"},
                           {"ionice", 4},
                           {"password", ""}}));
    EXPECT_EQ(k.sshKey, "A\n");
    EXPECT_EQ(k.sshPassword, "p");
    EXPECT_EQ(k.sshUser, "u");
    EXPECT_EQ(k.name, "n");
    EXPECT_EQ(k.user, "x");
    EXPECT_EQ(k.ionice, 4);
    Target nl;
    nl.readRepoTarget(sftp());
    EXPECT_EQ(nl.sshKey, "K\n");
}

// Names and IPv4 addresses pass as given, an IPv6 address bare or in
// brackets; whatever else could reach ssh or a URL as an option, a port, a
// user or a path is refused.
TEST(ReadRepoTarget, Hosts) {
    struct Case {
        const char* given;
        const char* host;     // kept for the URLs; nullptr: refused
        const char* sshHost;  // on ssh's command line
    };
    const Case cases[] = {
        {"h.test", "h.test", "h.test"},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
        {"[::1]", "[::1]", "::1"},
        {"::1", "[::1]", "::1"},
        {"2001:db8::7", "[2001:db8::7]", "2001:db8::7"},
        {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]", "::ffff:192.0.2.1"},
        {"", nullptr, nullptr},
        {"[::1]:22", nullptr, nullptr},
        {"::1:22/x", nullptr, nullptr},
        {"[::1", nullptr, nullptr},
        {"::1]", nullptr, nullptr},
        {"[[::1]]", nullptr, nullptr},
        {"[127.0.0.1]", nullptr, nullptr},
        {"[h.test]", nullptr, nullptr},
        {"h.test:22", nullptr, nullptr},
        {"fe80::1%eth0", nullptr, nullptr},
        {"::1 -oProxyCommand=x", nullptr, nullptr},
        {"-oProxyCommand=::1", nullptr, nullptr},
        {"u@::1", nullptr, nullptr},
        {"::1\n", nullptr, nullptr},
        {"[::1]/x", nullptr, nullptr},
        {":::", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        Target t;
        if (!c.host) {
            EXPECT_EQ(qvtest::errorText([&] {
                          t.readRepoTarget(sftp({{"host", c.given}}));
                      }),
                      "Invalid ssh host");
            continue;
        }
        t.readRepoTarget(sftp({{"host", c.given}}));
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.sshHost(), c.sshHost);
    }
}

// The user's cache is made by root below a base nobody else can change:
// whatever another account planted on the way is refused, and nothing
// outside the base is given to the user.
TEST(MakeUserCacheDir, OnlyBelowADirectoryRootAloneControls) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    qvtest::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string uidName = std::to_string(uid);

    // Fresh: made on the way, the user's own directory private.
    const std::string made = Channels::makeUserCacheDir(dir.file("a/b"), uid, nobody->pw_gid);
    EXPECT_EQ(made, dir.file("a/b/" + uidName + "/"));
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(dir.file("a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Again: the same directory, still the user's.
    EXPECT_EQ(Channels::makeUserCacheDir(dir.file("a/b"), uid, nobody->pw_gid), made);
    // A root-owned one left there is handed over.
    std::filesystem::create_directories(dir.file("old/" + uidName));
    Channels::makeUserCacheDir(dir.file("old"), uid, nobody->pw_gid);
    ASSERT_EQ(stat(dir.file("old/" + uidName).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);

    // Attacks: links on the way or in the user's place, a base another
    // account owns or may write to.
    std::filesystem::create_directories(dir.file("secret"));
    std::filesystem::create_directories(dir.file("links"));
    std::filesystem::create_symlink(dir.file("secret"), dir.file("links/base"));
    std::filesystem::create_directories(dir.file("leaf"));
    std::filesystem::create_symlink(dir.file("secret"), dir.file("leaf/" + uidName));
    std::filesystem::create_directories(dir.file("theirs"));
    ASSERT_EQ(chown(dir.file("theirs").c_str(), uid, nobody->pw_gid), 0);
    std::filesystem::create_directories(dir.file("open"));
    ASSERT_EQ(chmod(dir.file("open").c_str(), 01777), 0);
    const std::pair<std::string, std::string> refused[] = {
        {"links/base", "not a directory (base)"},
        {"leaf", "not a directory (" + uidName + ")"},
        {"theirs", "a directory on the way is not root's alone (before " + uidName + ")"},
        {"theirs/x", "a directory on the way is not root's alone (before x)"},
        {"open", "a directory on the way is not root's alone (before " + uidName + ")"},
        {"a/../secret", "dot components are not allowed"},
    };
    for (const auto& [base, reason] : refused) {
        const std::string path = dir.file(base);
        EXPECT_EQ(qvtest::errorText([&] { Channels::makeUserCacheDir(path, uid, nobody->pw_gid); }),
                  "Failed to prepare cache directory (" + dir.file(base) + "/" + uidName + "): " + reason)
            << base;
    }
    // A shared sticky directory on the way is fine: nobody moves root's entries.
    std::filesystem::create_directories(dir.file("open/root"));
    EXPECT_NO_THROW(Channels::makeUserCacheDir(dir.file("open/root"), uid, nobody->pw_gid));
    // Nothing was made or given away behind a link or in another's directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("secret")));
    ASSERT_EQ(stat(dir.file("secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("theirs/x")));
}

// The daemons run under umask 077: what they make on the way to each user's
// cache and to the users' known-hosts files keeps its mode, and a base that
// an earlier start left closed lets the users through again.
TEST(MakeUserCacheDir, TheWayStaysOpenToTheUsersUnderTheDaemonsUmask) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    qvtest::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("closed").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("known").c_str(), 0700), 0);
    const mode_t mask = umask(077);
    const std::string fresh = Channels::makeUserCacheDir(dir.file("a/b"), nobody->pw_uid, nobody->pw_gid);
    const std::string reopened =
        Channels::makeUserCacheDir(dir.file("closed"), nobody->pw_uid, nobody->pw_gid);
    Target t;
    t.readRepoTarget(sftp({{"user", "nobody"}, {"auth", {{"user", "u"}, {"password", "p"}}}}));
    std::string keyFile;
    for (const char* known : {"known", "newknown"}) {
        t.knownHostsDir = dir.file(known) + "/";
        t.sshCommandBase(1, nobody->pw_uid, nobody->pw_gid, keyFile);
    }
    umask(mask);
    const std::pair<std::string, mode_t> modes[] = {
        {"a", 0755}, {"a/b", 0755}, {"closed", 0711}, {"known", 0711}, {"newknown", 0755}};
    for (const auto& [path, mode] : modes) {
        struct stat st {};
        ASSERT_EQ(stat(dir.file(path).c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
    // The user reaches its own cache and known-hosts file.
    for (const std::string& path :
         {fresh, reopened, dir.file("known/known_hosts.nobody"), dir.file("newknown/known_hosts.nobody")})
        EXPECT_EQ(
            std::system(
                ("cd / && setpriv --reuid=nobody --regid=nogroup --clear-groups test -r " + path).c_str()),
            0)
            << path;
}

TEST(WriteSshKeyFile, WritesPrivateFilesDirectlyInTheRunDirectory) {
    qvtest::TempDir dir;
    Target t;
    t.readRepoTarget(sftp({{"name", "../x y/z"}}));
    t.runDir = dir.path() + "/";
    std::string a = t.writeSshKeyFile(1), b = t.writeSshKeyFile(1);
    EXPECT_NE(a, b);
    for (const std::string& f : {a, b}) {
        EXPECT_EQ(std::filesystem::path(f).parent_path(), dir.path());
        EXPECT_EQ(std::filesystem::path(f).filename().string().rfind("..._x_y_z_", 0), 0u) << f;
        struct stat st {};
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        std::ifstream in(f);
        std::stringstream s;
        s << in.rdbuf();
        EXPECT_EQ(s.str(), "K\n");
    }
    t.runDir = dir.path() + "/missing/";
    try {
        t.writeSshKeyFile(9);
        FAIL();
    } catch (const std::runtime_error& e) {
        // The template as mkstemp left it.
        std::string text = e.what();
        std::string head = "Failed to create temp-sshkey file (" + dir.path() + "/missing/..._x_y_z_";
        std::string tail = "): No such file or directory (jobId: 9)";
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_EQ(text.size(), head.size() + 6 + tail.size()) << text;
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    }
}

}  // namespace
