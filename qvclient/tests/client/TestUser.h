#pragma once

#include "support/TestSupport.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace clienttest {

// A throwaway system user for tests that run as root: created with useradd
// (no home directory made, password field "*" so sshd takes key logins) and
// removed with its group and its processes when the object goes. The name
// carries the process id, so parallel test runs do not meet.
class TestUser {
public:
    // groupArgs replace useradd's "-U" (a group of the user's own name), as
    // in {"-g", primary, "-G", "a,b"}; that group is then not removed.
    TestUser(const std::string& prefix, const std::string& home, std::vector<std::string> groupArgs = {"-U"})
        : _name(prefix + std::to_string(getpid())) {
        if (geteuid() != 0 || !qvtest::haveProgram("useradd")) return;
        qvtest::run({"userdel", _name});
        // useradd hands a freed uid out again at once, and a process of the
        // account that had it (a session another test killed, not yet
        // reaped) would pass for this user's: such a uid is passed over.
        uid_t wanted = uid_t(-1);
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::vector<std::string> argv = {"useradd", "-M", "-d", home, "-s", "/bin/sh", "-p", "*"};
            argv.insert(argv.begin() + 2, groupArgs.begin(), groupArgs.end());
            if (wanted != uid_t(-1)) argv.insert(argv.end(), {"-u", std::to_string(wanted)});
            argv.push_back(_name);
            if (qvtest::runAccountCommand(argv).exitCode != 0) {
                // Without a uid of ours useradd has no other reason to fail
                // that trying again would mend; with one, it may be taken.
                if (wanted == uid_t(-1)) return;
                ++wanted;
                continue;
            }
            struct passwd* pw = getpwnam(_name.c_str());
            if (!pw) {
                qvtest::runAccountCommand({"userdel", "-f", _name});
                return;
            }
            if (qvtest::run({"pgrep", "-U", std::to_string(pw->pw_uid)}).exitCode != 0) {
                _created = true;
                _uid = pw->pw_uid;
                _gid = pw->pw_gid;
                return;
            }
            wanted = pw->pw_uid + 1;
            // -f: userdel refuses an account whose uid a process has.
            qvtest::runAccountCommand({"userdel", "-f", _name});
        }
    }
    ~TestUser() {
        if (!_created) return;
        // useradd hands the highest uid out again at once: a process left
        // behind would show up as the next test's user.
        if (_uid != uid_t(-1)) {
            const std::string uid = std::to_string(_uid);
            for (int attempt = 0; attempt < 100 && qvtest::run({"pgrep", "-U", uid}).exitCode == 0;
                 ++attempt) {
                qvtest::run({"pkill", "-KILL", "-U", uid});
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        qvtest::runAccountCommand({"userdel", _name});
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool created() const { return _created; }
    const std::string& name() const { return _name; }
    uid_t uid() const { return _uid; }
    gid_t gid() const { return _gid; }

private:
    std::string _name;
    bool _created = false;
    uid_t _uid = uid_t(-1);
    gid_t _gid = gid_t(-1);
};

// A throwaway group (groupadd; a system group with `system`), removed when
// the object goes; the name carries the process id.
class TestGroup {
public:
    explicit TestGroup(const std::string& prefix, bool system = false)
        : _name(prefix + std::to_string(getpid())) {
        if (geteuid() != 0 || !qvtest::haveProgram("groupadd")) return;
        qvtest::run({"groupdel", _name});
        std::vector<std::string> argv{"groupadd", _name};
        if (system) argv.insert(argv.begin() + 1, "-r");
        _created = qvtest::runAccountCommand(argv).exitCode == 0;
        if (struct group* gr = _created ? getgrnam(_name.c_str()) : nullptr) _gid = gr->gr_gid;
    }
    ~TestGroup() {
        if (_created) qvtest::runAccountCommand({"groupdel", _name});
    }
    TestGroup(const TestGroup&) = delete;
    TestGroup& operator=(const TestGroup&) = delete;

    bool created() const { return _created && _gid != gid_t(-1); }
    const std::string& name() const { return _name; }
    gid_t gid() const { return _gid; }

private:
    std::string _name;
    bool _created = false;
    gid_t _gid = gid_t(-1);
};

// A second name of uid 0 (useradd -o -u 0), as an old host may have one:
// root by another name. Removed when the object goes (userdel -f: uid 0
// always has processes).
class RootAlias {
public:
    explicit RootAlias(const std::string& prefix) : _name(prefix + std::to_string(getpid())) {
        if (geteuid() != 0 || !qvtest::haveProgram("useradd")) return;
        qvtest::run({"userdel", "-f", _name});
        _created = qvtest::runAccountCommand({"useradd", "-o", "-u", "0", "-g", "0", "-M", "-d",
                                              "/nonexistent", "-s", "/usr/sbin/nologin", _name})
                       .exitCode == 0;
    }
    ~RootAlias() {
        if (_created) qvtest::runAccountCommand({"userdel", "-f", _name});
    }
    RootAlias(const RootAlias&) = delete;
    RootAlias& operator=(const RootAlias&) = delete;

    bool created() const { return _created; }
    const std::string& name() const { return _name; }

private:
    std::string _name;
    bool _created = false;
};

}  // namespace clienttest
