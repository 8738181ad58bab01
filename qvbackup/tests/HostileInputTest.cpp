// Request values that would become options, extra words, lines or paths of
// the tools are refused while the request is read: no tool starts, and no
// file is written.
#include "channels/Borg.h"
#include "channels/FakeToolFixture.h"
#include "channels/Restic.h"
#include "resources/MySQLDump.h"

#include <filesystem>
#include <functional>

namespace {

// The one fake program built as restic also stands in for the borg and MySQL tools, so an attempt
// that gets as far as starting a tool finds a fake under that name. The base SetUp has to run
// first: copy_file creates no directories, and it throws when the target already exists.
class HostileInput : public backuptest::FakeToolFixture {
protected:
    HostileInput() : FakeToolFixture("restic") {}
    void SetUp() override {
        FakeToolFixture::SetUp();
        for (const char* tool : {"borg", "mysqldump", "mysql"})
            std::filesystem::copy_file(FAKE_RESTIC, dir.file(std::string("bin/") + tool));
    }
};

// A valid ssh/sftp storage with changes laid over it by JSON merge patch. Nested objects merge
// member by member: {"auth": {"user": "-x"}} replaces that one login and keeps "key", so the
// changed value is the only thing left to refuse.
json hostileSftp(const json& changes) {
    json s = {{"protocol", "ssh/sftp"},
              {"host", "h.test"},
              {"path", "/srv/repo"},
              {"password", "pw"},
              {"user", "nobody"},
              {"name", "n1"},
              {"auth", {{"user", "u1"}, {"key", "KEYDATA"}}}};
    s.merge_patch(changes);
    return s;
}

// The changes go into the second entry and the first stays valid, so a check that stopped after
// the first database would let the bad value through.
json hostileMysql(const json& changes) {
    json e = {{"database", "shop"}, {"user", "u"}, {"password", "pw"}, {"target-database", "shop"}};
    e.merge_patch(changes);
    return {{"type", "mysql"},
            {"databases",
             {{{"database", "blog"}, {"user", "u"}, {"password", "pw"}, {"target-database", "blog"}}, e}}};
}

TEST_F(HostileInput, RefusedBeforeAnythingStarts) {
    const std::string run = dir.file("run") + "/", known = dir.file("known") + "/";
    auto restic = [&](const json& storage, const char* kind) {
        // The closure runs long after this call returns, when the storage passed by reference is
        // gone; capturing by value keeps a copy of it.
        return [=, this] {
            Channels::Restic r(7, std::string("backup.") + kind, [](bool, std::optional<bool>) {});
            r.runDir = run;
            r.knownHostsDir = known;
            std::string k = kind;
            k == "restore"  ? r.prepareRestore(storage)
            : k == "delete" ? r.prepareDelete(storage)
                            : r.prepareBackup(storage);
            k == "restore"  ? r.startRestore(base(), {})
            : k == "delete" ? r.startDelete()
                            : r.startBackup(base(), {"b"});
            // Reached only if nothing above threw. The predicate is never true, so the loop runs
            // the full 0.2 s and a wrongly started tool gets time to show up in calls().
            runUntil([] { return false; }, 0.2);
        };
    };
    auto borg = [&](const json& storage) {
        return [=, this] {
            Channels::Borg b(base(), 7, "backup.backup", [](bool, std::optional<bool>) {});
            b.runDir = run;
            b.knownHostsDir = known;
            b.prepareBackup(storage);
            b.startBackup(base(), {"b"});
            runUntil([] { return false; }, 0.2);
        };
    };
    auto source = [&](const json& config) {
        return [=] {
            // The restore direction makes "target-database" a required, checked member. The
            // constructor is where bad values are refused; the two calls after it matter only if
            // it accepted them.
            Resources::MySQLDump d(config, 7, "backup.restore", Resources::Resource::restore, "nobody");
            d.getBasePath();
            d.process([](bool, const std::list<std::string>&) {});
        };
    };
    struct Case {
        const char* what;
        std::function<void()> attempt;
        const char* error;
    };
    // Each error is the part of the message to look for. The local cases change the top-level
    // "user", an account to look up, while the ssh cases change the login under "auth".
    const Case cases[] = {
        {"restic host with an option", restic(hostileSftp({{"host", "h -oProxyCommand=x"}}), "backup"),
         "Invalid ssh host"},
        {"borg host with an option", borg(hostileSftp({{"host", "h -oProxyCommand=x"}})), "Invalid ssh host"},
        {"borg host as an option", borg(hostileSftp({{"host", "-oProxyCommand=x"}})), "Invalid ssh host"},
        {"restic ssh user -x", restic(hostileSftp({{"auth", {{"user", "-x"}}}}), "backup"),
         "Invalid ssh user"},
        {"borg ssh user -x", borg(hostileSftp({{"auth", {{"user", "-x"}}}})), "Invalid ssh user"},
        {"borg ssh user with a space", borg(hostileSftp({{"auth", {{"user", "u x"}}}})), "Invalid ssh user"},
        {"restic local user -x", restic(hostileSftp({{"protocol", "local"}, {"user", "-x"}}), "backup"),
         "user not found"},
        {"borg local user -x", borg(hostileSftp({{"protocol", "local"}, {"user", "-x"}})), "user not found"},
        {"restic snapshot -x", restic(hostileSftp({{"name", "-x"}}), "restore"), "Invalid snapshot name"},
        {"restic forget -x", restic(hostileSftp({{"name", "-x"}}), "delete"), "Invalid snapshot name"},
        {"database a/../b", source(hostileMysql({{"database", "a/../b"}})), "'database' is not a plain name"},
        {"database -x", source(hostileMysql({{"database", "-x"}})), "'database' is not a plain name"},
        {"line feed in a password", source(hostileMysql({{"password", "pw\nhost=evil"}})),
         "'password' holds CR, LF or NUL"},
        {"line feed in a target database", source(hostileMysql({{"target-database", "shop\n[client]"}})),
         "'target-database' holds CR, LF or NUL"},
        {"target database as an option", source(hostileMysql({{"target-database", "--execute=DROP"}})),
         "'target-database' starts with '-'"},
    };
    // Copied into a vector because the loops below append to it: 11 logins in 2 fields for 2 tools
    // make 44 more cases.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Logins that restic's word splitter or borg's shlex would cut into
    // options: a quote opens a new word there, a backslash splits.
    for (const char* login :
         {"'-oProxyCommand=id", "\"-oProxyCommand=id", "u'-oProxyCommand=id", "u\\-oProxyCommand=id",
          "u\t-oProxyCommand=id", "u$(id)", "u`id`", "u;id", "u/x", "u:x", "-u"}) {
        for (const char* field : {"user", "host"}) {
            // The std::string matters: comparing the bare pointers would compare addresses, not
            // text.
            json changes =
                std::string(field) == "user" ? json{{"auth", {{"user", login}}}} : json{{"host", login}};
            const char* error = std::string(field) == "user" ? "Invalid ssh user" : "Invalid ssh host";
            all.push_back({"restic", restic(hostileSftp(changes), "backup"), error});
            all.push_back({"borg", borg(hostileSftp(changes)), error});
        }
    }
    for (const Case& c : all) {
        SCOPED_TRACE(c.what);
        const std::string error = qvtest::errorText(c.attempt);
        // A substring search, since the message may carry more around it, such as the "Entry N of
        // databases is invalid: " prefix.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_TRUE(calls().empty());
        // Checked after every case, so a leftover shows at the case that made it. is_empty throws
        // on a missing path, so both directories must already exist.
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("run")));
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("known")));
    }
}

}  // namespace
