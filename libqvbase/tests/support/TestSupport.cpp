/*
 * Holds the helpers that tests share for processes, temporary files, ports and private mounts.
 * run() executes a program to its end and collects its output; the account, self-run and copy
 * helpers build on it. privateTmpfsWrapper() makes a command prefix for runSelfUnder(), and
 * wrapperRefused() tells from the result whether the system denied the namespace. ChildProcess is
 * for children a test talks to while they run. It has two buffers, one for waitFor() and
 * readAvailable() and one for readLine(), so text read by one way is not seen by the other.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qvtest {

// An empty TMPDIR counts as unset.
TempDir::TempDir()
    : TempDir([] {
          const char* base = std::getenv("TMPDIR");
          return std::string(base && *base ? base : "/tmp");
      }()) {}

// mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with a
// terminating null.
TempDir::TempDir(const std::string& parent) {
    std::string tmpl = parent + "/qvtest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    _path = buf.data();
}

// The error code form keeps remove_all from throwing out of a destructor; what cannot be removed
// stays behind.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    std::string p = file(name);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) throw std::runtime_error("cannot write " + p);
    return p;
}

// exitCode is set just for a program that exits by itself. One that could not be started or was
// ended by a signal leaves the default of CommandResult.
CommandResult run(const std::vector<std::string>& argv, const std::string& input) {
    CommandResult res;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return res;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While this process held the child's ends of the output pipes, the loop below would see no
    // end of output and would not finish.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return res;
    }
    // Feed stdin and drain both outputs together so neither side can block.
    size_t written = 0;
    int inFd = in[1];
    // A blocking write of a large input could stall while the child waits for its own output to be
    // read.
    fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL) | O_NONBLOCK);
    // With nothing to send, the child sees the end of its input at once.
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    char buf[65536];
    // The loop runs until both outputs are closed and the input is done. A background process that
    // inherited the child's output keeps it going.
    while (outOpen || errOpen || inFd >= 0) {
        pollfd fds[3];
        int n = 0;
        int iOut = -1, iErr = -1, iIn = -1;
        // Places in fds shift as streams close, so each index is noted: once stdout is closed,
        // stderr sits at 0 and iOut stays -1.
        if (outOpen) fds[iOut = n++] = {out[0], POLLIN, 0};
        if (errOpen) fds[iErr = n++] = {err[0], POLLIN, 0};
        if (inFd >= 0) fds[iIn = n++] = {inFd, POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, int fd, std::string& to, bool& open) {
            // Testing for whatever was reported, not just POLLIN, also catches a hang-up, and the
            // read then returns 0 and closes the stream.
            if (idx < 0 || !fds[idx].revents) return;
            ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0)
                to.append(buf, r);
            else if (r == 0 || errno != EINTR)
                open = false;
        };
        drain(iOut, out[0], res.out, outOpen);
        drain(iErr, err[0], res.err, errOpen);
        if (iIn >= 0 && fds[iIn].revents) {
            ssize_t w = write(inFd, input.data() + written, input.size() - written);
            if (w > 0) written += w;
            // A child that closed its input early is no error: the rest is dropped as if written,
            // and the loop goes on reading output. This needs SIGPIPE to be ignored, as the test
            // main does.
            if (w < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
            if (written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
    return res;
}

// Any exit code but 0 leads to another run, so the command must bear repeating. The deadline is
// checked after a run: there is at least one, and a lasting failure takes the full kReadyWait
// before it is returned.
CommandResult runAccountCommand(const std::vector<std::string>& argv, const std::string& input) {
    CommandResult res;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kReadyWait);
    for (;;) {
        res = run(argv, input);
        if (res.exitCode == 0 || std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return res;
}

// The kernel picks the TCP port because sin_port is 0; getsockname stores the number in a, and the
// UDP socket then tries that same number. If it is taken there, the next attempt starts afresh.
// Both sockets are closed before the return, so the port is free but not reserved, and a caller
// must be ready to find it taken. Returns 0 when 50 attempts fail.
int freeLoopbackPort(bool udpToo) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int udp = udpToo ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            (!udpToo || bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0))
            port = ntohs(a.sin_port);
        if (tcp >= 0) close(tcp);
        if (udp >= 0) close(udp);
        if (port) return port;
    }
    return 0;
}

// A name with a slash is tested as a path and not looked up in PATH.
bool haveProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

CommandResult runSelfUnder(const std::vector<std::string>& wrapper, const std::string& gtestFilter,
                           const char* flagEnv) {
    std::vector<std::string> argv = wrapper;
    // The link is resolved here because under the wrapper /proc/self/exe would name the wrapper's
    // own program.
    argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_filter=" + gtestFilter);
    // The child inherits the variable and can tell by it that it is the inner run. It is removed
    // afterwards so that later children do not get it.
    setenv(flagEnv, "1", 1);
    CommandResult result = run(argv);
    unsetenv(flagEnv);
    return result;
}

namespace {

// Inside single quotes the shell treats nothing as special but the quote itself, which is written
// by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The entry right below dir that path lies in ("/tmp/clone" for
// "/tmp/clone/build/bin/x" and dir "/tmp"); empty when path is not below dir.
std::string entryBelow(const std::string& dir, const std::string& path) {
    // The test for the slash keeps "/tmpfoo/x" from counting as below "/tmp".
    if (path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0 || path[dir.size()] != '/')
        return "";
    // For "/tmp/clone/build" and "/tmp" the search starts at 5 and finds the slash at 10, which
    // leaves "/tmp/clone". Without a further slash the whole path is the entry.
    const size_t end = path.find('/', dir.size() + 1);
    return path.substr(0, end);
}

}  // namespace

// Returns a command prefix that runs a program in a mount namespace of its own, with an empty
// tmpfs over each of dirs. The running binary, the source tree and TMPDIR stay reachable where
// they lie below such a directory.
std::vector<std::string> privateTmpfsWrapper(const std::vector<std::string>& dirs, const std::string& mode) {
    std::vector<std::string> reached = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                        std::filesystem::weakly_canonical(sourceDir()).string()};
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp)
        reached.push_back(std::filesystem::weakly_canonical(tmp).string());
    // Each kept entry is opened before the tmpfs hides it and bound back in
    // through that descriptor: by name it is no longer there. The paths are
    // not canonicalised again, which would resolve the descriptor's name in
    // the new tmpfs.
    std::string script = "set -e\n";
    // Descriptors 0 to 2 are the standard streams. The number goes on rising from one directory to
    // the next.
    int fd = 3;
    for (const auto& dir : dirs) {
        std::vector<std::string> keep;
        for (const auto& path : reached) {
            std::string entry = entryBelow(std::filesystem::weakly_canonical(dir).string(), path);
            // Binary and sources often lie below the same entry, which is to be bound once.
            if (!entry.empty() && std::find(keep.begin(), keep.end(), entry) == keep.end())
                keep.push_back(entry);
        }
        const int first = fd;
        for (const auto& entry : keep)
            script += "exec " + std::to_string(fd++) + "<" + shellQuoted(entry) + "\n";
        script += "mount -t tmpfs -o mode=" + mode + " tmpfs " + shellQuoted(dir) + "\n";
        for (size_t i = 0; i < keep.size(); ++i) {
            const std::string held = std::to_string(first + int(i));
            // The new tmpfs is empty, so the mount point has to be made first. The descriptor is
            // closed after the bind so that the program does not inherit it.
            script += "mkdir -p " + shellQuoted(keep[i]) + "\nmount --no-canonicalize --bind /proc/self/fd/" +
                      held + " " + shellQuoted(keep[i]) + "\nexec " + held + "<&-\n";
        }
    }
    // What the caller appends after the script reaches sh as $0 and the arguments after it. exec
    // puts the program in the shell's place, so its exit code is the one reported.
    script += "exec \"$0\" \"$@\"\n";
    return {"unshare", "-m", "--propagation", "private", "sh", "-c", script};
}

// Makes a copy of a program and its shared libraries that accounts other than the builder's can
// run. The libraries are expected beside the program's directory: for /b/bin/x they are taken from
// /b/lib. A failing step throws.
std::string copyForOtherAccounts(const std::string& program, const std::string& dir) {
    namespace fs = std::filesystem;
    const fs::path built = fs::canonical(program);
    const fs::path bin = fs::path(dir) / "bin", lib = fs::path(dir) / "lib";
    fs::create_directories(bin);
    fs::create_directories(lib);
    // A directory from mkdtemp is open to its owner alone; other accounts need to pass through it.
    for (const auto& d : {fs::path(dir), bin, lib}) fs::permissions(d, fs::perms(0755));
    for (const auto& e : fs::directory_iterator(built.parent_path().parent_path() / "lib")) {
        const std::string name = e.path().filename().string();
        if (name.find(".so") == std::string::npos) continue;
        // Links are copied as links, so a name such as libx.so still leads to its versioned file
        // within the copy.
        fs::copy(e.path(), lib / name,
                 fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
    }
    const fs::path copy = bin / built.filename();
    fs::copy_file(built, copy, fs::copy_options::overwrite_existing);
    // Without a new search path the loader would go on looking in the build tree, which another
    // account may be unable to enter.
    auto patched = run({"patchelf", "--set-rpath", lib.string(), copy.string()});
    if (patched.exitCode != 0)
        throw std::runtime_error("patchelf on " + copy.string() + " failed: " + patched.err);
    return copy.string();
}

bool wrapperRefused(const CommandResult& result) {
    // A success, or the line with which a test announces its start, proves that the wrapper did
    // its work; a failure after that belongs to the test.
    if (result.exitCode == 0 || result.out.find("[ RUN      ]") != std::string::npos) return false;
    // unshare's own refusals ("unshare failed: <errno text>" and the like):
    // only these steps and errno texts mean no privilege or no support;
    // anything else (a program not found or not reachable, a library not
    // loaded, a mount of the wrapper's script failing) is the test's own fault.
    const std::string line = result.err.substr(0, result.err.find('\n'));
    const bool unshareStep = line.starts_with("unshare: unshare failed: ") ||
                             line.starts_with("unshare: mount /proc failed: ") ||
                             line.starts_with("unshare: cannot change root filesystem propagation: ");
    if (!unshareStep) return false;
    for (const char* reason : {"Operation not permitted", "Permission denied", "Function not implemented",
                               "Invalid argument", "No space left on device"})
        if (line.ends_with(reason)) return true;
    return false;
}

// The value has to be exactly "true"; CI=1 does not count.
bool inCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// A file that cannot be opened gives the same empty string as an empty one.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A symbolic link is not followed. The mask keeps the setuid, setgid and sticky bits besides the
// permissions, and 0 stands for a failed lstat as well as for a mode of 0.
unsigned fileMode(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// An exception not derived from std::exception passes through to the caller.
std::string errorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string sourceDir() {
    return QV_SOURCE_DIR;
}

// Reads the settings an example file shows, whether active or commented out, into a map from name
// to value.
std::map<std::string, std::string> exampleSettings(const std::string& file) {
    std::ifstream in(sourceDir() + "/etc/" + file);
    if (!in) throw std::runtime_error("no example " + file);
    std::map<std::string, std::string> settings;
    for (std::string line; std::getline(in, line);) {
        // One "#" is removed, so "#port = 1" counts as a setting, while "# some text" now begins
        // with a blank and fails the name test below.
        if (line.starts_with("#")) line.erase(0, 1);
        const size_t eq = line.find(" =");
        // The first character outside the name set must be the blank before "=". In "the value =
        // 3" it is at 3 but eq is 9, so such prose is skipped.
        if (eq == std::string::npos || eq == 0 || line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != eq)
            continue;
        // In "name = x" eq is 4 and the value starts at 7. "name =" ends at 6, so its value is
        // empty.
        std::string value = eq + 2 < line.size() ? line.substr(eq + 3) : "";
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (!settings.emplace(line.substr(0, eq), value).second)
            throw std::runtime_error(file + " shows " + line.substr(0, eq) + " twice");
    }
    return settings;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& errFile) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Without an error file, error output joins normal output in one pipe and is searched along
    // with it.
    if (errFile.empty())
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&_pid, args[0], &fa, nullptr, args.data(), environ) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    _in = in[1];
    _out = out[0];
}

// Closing the input first gives the child an end of file, then SIGTERM asks it to end. The wait
// has no limit, so the child must act on one of them.
ChildProcess::~ChildProcess() {
    closeInput();
    if (_pid > 0) {
        kill(_pid, SIGTERM);
        while (waitpid(_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (_out >= 0) close(_out);
}

// A child found to have ended is reaped here and its status dropped, so a later wait() returns -1.
bool ChildProcess::running() {
    if (_pid <= 0) return false;
    if (waitpid(_pid, nullptr, WNOHANG) == 0) return true;
    _pid = -1;
    return false;
}

// The pipe may take part of the text at a time, hence the loop. An empty text just reports whether
// the input is still open.
bool ChildProcess::writeInput(const std::string& text) {
    size_t done = 0;
    while (_in >= 0 && done < text.size()) {
        ssize_t n = write(_in, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return _in >= 0;
}

void ChildProcess::closeInput() {
    if (_in >= 0) close(_in);
    _in = -1;
}

// False means no data within the limit, the end of output or an error. True can come without new
// text when a signal interrupts poll, so callers loop against a deadline of their own. The limit
// is raised to 0 because poll takes a negative one as endless.
bool ChildProcess::readSome(std::string& into, int limitMs) {
    pollfd p{_out, POLLIN, 0};
    int r = poll(&p, 1, std::max(0, limitMs));
    if (r < 0 && errno == EINTR) return true;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = read(_out, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, size_t(n));
    return true;
}

namespace {
int msLeft(std::chrono::steady_clock::time_point end) {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                   .count());
}
}  // namespace

// Counts matches in everything kept in _output, including text read by earlier calls, so waiting
// for a second occurrence needs times = 2. Matches do not overlap: "aa" is found twice in "aaaa".
bool ChildProcess::waitFor(const std::string& text, double seconds, size_t times) {
    auto end =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(seconds));
    auto found = [&] {
        size_t n = 0;
        for (size_t at = _output.find(text); at != std::string::npos;
             at = _output.find(text, at + text.size()))
            if (++n >= times) return true;
        return false;
    };
    while (!found()) {
        int left = msLeft(end);
        if (left <= 0) return false;
        // A failed read with time left means the output has ended, and waiting longer would bring
        // nothing.
        if (!readSome(_output, left) && msLeft(end) > 0) return found();
    }
    return true;
}

void ChildProcess::readAvailable() {
    while (readSome(_output, 0)) {
    }
}

// Neither closes the input nor reads output: a child that waits for the end of its input needs
// closeInput() first. Returns the exit code, or -1 for a child ended by a signal or already
// reaped.
int ChildProcess::wait() {
    if (_pid <= 0) return -1;
    int status = 0;
    while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
    }
    _pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The line comes without its newline, and text after it stays for the next call. An empty line and
// a timeout both return an empty string.
std::string ChildProcess::readLine(int limitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        size_t nl = _partial.find('\n');
        if (nl != std::string::npos) {
            std::string line = _partial.substr(0, nl);
            _partial.erase(0, nl + 1);
            return line;
        }
        if (!readSome(_partial, msLeft(end))) return std::string();
    }
}

}  // namespace qvtest
