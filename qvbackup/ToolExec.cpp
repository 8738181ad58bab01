/*
 * Starts a tool either directly or through this same program, depending on one process-wide flag.
 * With the flag on, exec() puts the option, its own pid, the tool's path and the arguments on a
 * command line, and run() reads them back by position in the new process before replacing itself
 * with the tool. The two must agree on that order.
 */
#include "ToolExec.h"

#include "common/process/ProcessCallback.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool launcherOn = false;

constexpr int execFailed = 71;

// The path execvpe() would take, checked with the effective ids (a user
// switch is in force while tools start).
std::string findOnPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = getenv("PATH");
    std::string list = path ? path : "/bin:/usr/bin";
    size_t start = 0;
    for (;;) {
        // An empty entry means the current directory: "/bin::/usr/bin" tries /bin, then ".", then
        // /usr/bin.
        size_t end = list.find(':', start);
        std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
            return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Nothing matched: the bare name goes on, and the execvp in run() reports the error.
    return program;
}

}  // namespace

namespace ToolExec {

void setLauncher(bool on) {
    launcherOn = on;
}

void exec(qvbackup::Process& process, const std::string& program, const std::vector<std::string>& args,
          double timeout, const std::vector<std::string>& env, const std::string& argv0,
          const std::vector<int>& keepFds, std::optional<int> nice, std::optional<int> ionice) {
    if (!launcherOn) {
        process.exec(program, args, timeout, env, argv0, keepFds, nice, ionice);
        return;
    }
    // getpid() is taken here, in the worker, for run() to compare with its parent.
    std::vector<std::string> launcherArgs = {option, std::to_string(getpid()), findOnPath(program)};
    launcherArgs.insert(launcherArgs.end(), args.begin(), args.end());
    process.exec("/proc/self/exe", launcherArgs, timeout, env, argv0.empty() ? program : argv0, keepFds, nice,
                 ionice);
}

int run(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "%s: a worker's pid and a program expected\n", option);
        return execFailed;
    }
    // Must come before the parent check: the other way round, a worker dying between the two would
    // go unnoticed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A worker that died before the request was made sent nothing.
    if (getppid() != pid_t(atol(argv[2]))) return execFailed;
    // "restic --tool-exec 123 /usr/bin/restic backup" becomes "restic backup".
    std::vector<char*> words = {argv[0]};
    for (int i = 4; i < argc; ++i) words.push_back(argv[i]);
    words.push_back(nullptr);
    execvp(argv[3], words.data());
    fprintf(stderr, "%s: %s\n", argv[3], strerror(errno));
    return execFailed;
}

}  // namespace ToolExec
