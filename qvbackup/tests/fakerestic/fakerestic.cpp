// Stands in for restic (and the other tools): records how it was started
// (argv, environment, ids, working directory, nice value and I/O priority,
// open descriptors, and the option file of a "--defaults-extra-file="
// argument with its mode and owner) as one JSON line in "calls" beside
// itself, then behaves as "fake.json" there says: {"versionOut",
// "versionExit", "versionSleep", "out", "err", "exit", "sleep", "signal",
// "outLines", "errLines" (that many long lines before "out" or "err")}; the
// members of "once" replace the others for the first run that is no version
// check. A restore makes each "--include=" path as a directory. Run where
// its own directory is read-only (a contained root restore), it says so
// ("contained") and records in ".fake-calls" in its working directory, the
// only place it may write.
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> splitNul(const std::string& data) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i)
        if (data[i] == '\0') {
            out.push_back(data.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

std::string statusLine(const std::string& status, const std::string& key) {
    size_t at = status.find("\n" + key);
    if (at == std::string::npos) return "";
    size_t end = status.find('\n', at + 1);
    return status.substr(at + 1, end - at - 1);
}

}  // namespace

int main() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return 99;
    std::string dir(exe, size_t(n));
    dir = dir.substr(0, dir.rfind('/'));

    std::vector<std::string> argv = splitNul(readAll("/proc/self/cmdline"));
    std::string status = readAll("/proc/self/status");
    char cwd[4096];
    nlohmann::json call = {{"argv", argv},
                           {"env", splitNul(readAll("/proc/self/environ"))},
                           {"uid", statusLine(status, "Uid:")},
                           {"gid", statusLine(status, "Gid:")},
                           {"groups", statusLine(status, "Groups:")},
                           {"cwd", getcwd(cwd, sizeof(cwd)) ? cwd : ""},
                           {"nice", getpriority(PRIO_PROCESS, 0)},
                           {"ioprio", syscall(SYS_ioprio_get, 1, 0)}};
    nlohmann::json fds = nlohmann::json::object();
    if (DIR* d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
            char target[4096];
            ssize_t len =
                readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof(target));
            fds[e->d_name] = len > 0 ? std::string(target, size_t(len)) : "";
        }
        closedir(d);
    }
    call["fds"] = fds;
    for (const std::string& arg : argv) {
        const std::string option = "--defaults-extra-file=";
        if (arg.rfind(option, 0) != 0) continue;
        std::string file = arg.substr(option.size());
        struct stat st {};
        if (stat(file.c_str(), &st) == 0)
            call["optionFile"] = {{"text", readAll(file)}, {"mode", st.st_mode & 07777}, {"uid", st.st_uid}};
    }
    if (access(dir.c_str(), W_OK) != 0 && errno == EROFS) {
        call["contained"] = true;
    }
    std::ofstream calls(dir + "/calls", std::ios::app);
    // Held to its own directory (Landlock), whatever the namespace: the
    // line goes there, and the restore moves it into the target.
    if (!calls.is_open()) calls.open(".fake-calls", std::ios::app);
    calls << call.dump() << "\n";
    calls.close();

    nlohmann::json fake = nlohmann::json::object();
    std::string text = readAll(dir + "/fake.json");
    if (!text.empty()) fake = nlohmann::json::parse(text);
    bool version = argv.size() > 1 && argv[1] == "version";
    if (!version && fake.contains("once") && access((dir + "/once.done").c_str(), F_OK) != 0) {
        std::ofstream(dir + "/once.done").close();
        fake.update(fake["once"]);
    }
    std::string prefix = version ? "version" : "";
    auto key = [&](const char* k) {
        return prefix.empty() ? std::string(k) : prefix + char(toupper(k[0])) + (k + 1);
    };
    if (fake.value(key("sleep"), 0) > 0) sleep(unsigned(fake.value(key("sleep"), 0)));
    // A restore brings back each included path, as an empty directory.
    const std::string include = "--include=";
    if (std::find(argv.begin(), argv.end(), "restore") != argv.end())
        for (const std::string& arg : argv)
            if (arg.rfind(include, 0) == 0) mkdir(arg.substr(include.size()).c_str(), 0755);
    const std::string filler(180, 'x');
    for (int i = 0, n = fake.value(key("outLines"), 0); i < n; ++i)
        std::cout << R"({"message_type":"status","line":)" << i << R"(,"current_files":[")" << filler
                  << "\"]}\n";
    for (int i = 0, n = fake.value(key("errLines"), 0); i < n; ++i)
        std::cerr << "line " << i << ": /home/c/" << filler << ": Permission denied\n";
    std::cout << fake.value(key("out"), version ? std::string("restic 0.14.0 compiled with go1.19.8\n") : "")
              << std::flush;
    std::cerr << fake.value(key("err"), std::string()) << std::flush;
    if (fake.value(key("signal"), 0) > 0) raise(fake.value(key("signal"), 0));
    return fake.value(key("exit"), 0);
}
