#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/ReadyWait.h"

namespace qvtest {

// A fresh directory under $TMPDIR, or under parent (/run for a tree whose
// way from "/" only root can change, as /tmp's is not), removed with
// everything in it.
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::string& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }
    // Writes a file below the directory and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string _path;
};

struct CommandResult {
    int exitCode = -1;  // -1 when the program could not be run or was killed
    std::string out;
    std::string err;
};

// Runs a program (looked up in PATH) with an argument vector and the given
// standard input; never through a shell.
CommandResult run(const std::vector<std::string>& argv, const std::string& input = "");
// For the commands that edit the account files (useradd, userdel, chpasswd):
// they give up at once while another one holds the files' lock, so a failed
// run is tried again for up to a minute (other tests may hold it meanwhile).
CommandResult runAccountCommand(const std::vector<std::string>& argv, const std::string& input = "");

// Runs this test binary again under a wrapper (e.g. {"unshare", "-m"}) with
// only the tests of gtestFilter, and flagEnv set to "1" so that those tests
// know they run inside. Check the outcome with QV_EXPECT_INNER_TESTS_PASSED.
CommandResult runSelfUnder(const std::vector<std::string>& wrapper, const std::string& gtestFilter,
                           const char* flagEnv);

// True when runSelfUnder()'s wrapper itself was refused, for want of
// privilege or of kernel support, before the program started.
bool wrapperRefused(const CommandResult& result);

// A wrapper for runSelfUnder(): a private mount namespace where each of dirs
// (e.g. "/tmp") is a fresh tmpfs of the given mode. A checkout, a build tree
// or a $TMPDIR below one of them stays reachable at its own path (bound back
// in), so that the program, its libraries and its fixtures are still there.
std::vector<std::string> privateTmpfsWrapper(const std::vector<std::string>& dirs,
                                             const std::string& mode = "1777");

// A copy of a program of this build for a run as another account, which may
// not reach the build tree (a checkout under a home of mode 0700): dir/bin/
// with the build's own libraries in dir/lib/, dir opened to every account
// (the way to dir must be open to the account too).
// Its run path names dir/lib in full: the loader ignores $ORIGIN and
// LD_LIBRARY_PATH in a set-uid start. Throws when the copy cannot be made.
std::string copyForOtherAccounts(const std::string& program, const std::string& dir);

// A program left running beside a test, its standard input and output on
// pipes and its standard error in errFile (empty: joined to the output); never
// through a shell. The destructor ends it (end of input, SIGTERM) and reaps it.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& errFile = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return _pid > 0; }
    pid_t pid() const { return _pid; }
    // False once it has ended (and then reaped).
    bool running();
    void closeInput();
    // Writes all of text to its standard input; false when it cannot.
    bool writeInput(const std::string& text);
    // Reads output until all of it read so far contains text (`times` times),
    // or `seconds` pass.
    bool waitFor(const std::string& text, double seconds = kReadyWait, size_t times = 1);
    // Reads the output that has come, without waiting for more.
    void readAvailable();
    // Waits for it to end; its exit code, -1 when a signal ended it.
    int wait();
    // Everything waitFor has read.
    const std::string& output() const { return _output; }
    // The next line of its output; empty after `limitMs` or at its end.
    std::string readLine(int limitMs);

private:
    // Appends what arrives within limitMs; false on time-out or end of output.
    bool readSome(std::string& into, int limitMs);

    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
    std::string _output;
    std::string _partial;
};

// A loopback TCP port (with udpToo, also free for UDP) that nothing was bound
// to a moment ago; another may take it before the caller binds it, so a
// caller that binds tries again with a new one. 0 when none was found.
int freeLoopbackPort(bool udpToo = false);

// True when the program exists in PATH.
bool haveProgram(const std::string& name);

// True under CI, where a missing peer is a failure instead of a skip.
bool inCi();

std::string readFile(const std::string& path);

// A clock for TimeoutManager::setClock that moves only when a test moves it.
inline int64_t fakeNow = 0;
inline int64_t fakeClock() {
    return fakeNow;
}

// The permission bits of path itself (links not followed); 0 when it is missing.
unsigned fileMode(const std::string& path);

// The what() of the exception f throws; empty when it throws none.
std::string errorText(const std::function<void()>& f);
std::string sourceDir();

// The settings an example configuration under etc/ shows, commented out or
// not ("name = value"), with their values unquoted. Names shown twice throw.
std::map<std::string, std::string> exampleSettings(const std::string& file);

}  // namespace qvtest

// The outcome of runSelfUnder(): a wrapper refused for want of privilege or
// kernel support (no namespaces on a developer machine) skips the test,
// outside CI; a program that could not start under it, a failed set-up in
// the wrapper, and any inner failure or skip fail it.
#define QV_EXPECT_INNER_TESTS_PASSED(result, what)                                       \
    do {                                                                                 \
        if (qvtest::wrapperRefused(result) && !qvtest::inCi())                           \
            GTEST_SKIP() << "no " << (what) << " here: " << (result).err;                \
        EXPECT_EQ((result).exitCode, 0) << (result).out << (result).err;                 \
        EXPECT_NE((result).out.find("[  PASSED  ]"), std::string::npos) << (result).out; \
        EXPECT_EQ((result).out.find("SKIPPED"), std::string::npos) << (result).out;      \
    } while (0)

// Skips the test when a real peer program is missing on a developer machine;
// fails under CI.
#define QV_REQUIRE_PROGRAM(name)                                              \
    do {                                                                      \
        if (!qvtest::haveProgram(name)) {                                     \
            if (qvtest::inCi()) FAIL() << "peer program missing: " << (name); \
            GTEST_SKIP() << "peer program missing: " << (name);               \
        }                                                                     \
    } while (0)
