#include "LocalSubmit.h"

#include "DB/Connection.h"
#include "DB/Row.h"
#include "DB/Statement.h"
#include "Util/Configuration.h"
#include "Util/Log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace LocalSubmit {

namespace {

// A texthash key: no blanks (they end the key), no control bytes, no '#'
// (a comment at the start of a line), and ASCII only: postfix folds a UTF-8
// key by Unicode's rules, so a row "\u212Aate" (Kelvin sign) would refuse
// the login "kate".
bool writable(const std::string& name) {
    if (name.empty() || name.size() > 256 || name[0] == '#') return false;
    for (unsigned char c : name)
        if (c <= ' ' || c >= 0x7f) return false;
    return true;
}

std::string folded(std::string name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return name;
}

std::vector<std::pair<std::string, uid_t>> hostAccounts() {
    std::vector<std::pair<std::string, uid_t>> accounts;
    setpwent();
    while (passwd* pw = getpwent()) accounts.emplace_back(pw->pw_name, pw->pw_uid);
    endpwent();
    return accounts;
}

}  // namespace

std::pair<uid_t, uid_t> ordinaryUids() {
    static const std::pair<uid_t, uid_t> range = [] {
        std::pair<uid_t, uid_t> r{1000, 60000};
        std::ifstream defs("/etc/login.defs");
        std::string line;
        while (std::getline(defs, line)) {
            std::istringstream words(line);
            std::string key;
            unsigned long value = 0;
            if (!(words >> key >> value) || value == 0 || value >= 1ul << 31) continue;
            if (key == "UID_MIN") r.first = uid_t(value);
            if (key == "UID_MAX") r.second = uid_t(value);
        }
        return r;
    }();
    return range;
}

bool systemAccount(const std::string& name) {
    if (name.empty() || name.find('@') != std::string::npos) return false;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found) return false;
    return systemUid(found->pw_uid, ordinaryUids());
}

bool limited(const State& state, const std::string& login, bool systemSubmitter) {
    return !keyOf(state, login, systemSubmitter).empty();
}

std::string keyOf(const State& state, const std::string& login, bool systemSubmitter) {
    if (state.logins.count(login)) return login;
    return state.wildcard && !systemSubmitter ? "*" : std::string();
}

std::string atLimitText(const std::set<std::string>& atLimit, const std::set<std::string>& logins,
                        const std::vector<std::pair<std::string, uid_t>>& accounts,
                        std::pair<uid_t, uid_t> ordinary) {
    std::map<std::string, std::vector<std::string>> byFolded;
    for (const auto& account : accounts) byFolded[folded(account.first)].push_back(account.first);
    std::set<std::string> names;
    auto add = [&](const std::string& login) {
        const std::string f = folded(login);
        const auto same = byFolded.find(f);
        // Refusing the folded name would refuse every account that folds
        // to it, root beside a customer "Root" too.
        if (same != byFolded.end() && (same->second.size() > 1 || same->second.front() != login)) return;
        if (writable(f)) names.insert(f);
    };
    for (const std::string& key : atLimit)
        if (key != "*") add(key);
    if (atLimit.count("*"))
        for (const auto& [name, uid] : accounts)
            if (!systemUid(uid, ordinary) && !logins.count(name)) add(name);
    std::string text =
        "# Written by qvpolicyd: the logins at their sending limit, whose sendmail\n"
        "# postfix refuses. Do not edit.\n";
    for (const std::string& name : names) text += name + " at-limit\n";
    return text;
}

namespace {

std::string mapPath() {
    try {
        if (cfg) return (*cfg)["local_submit_map"];
    } catch (const std::runtime_error&) {
        // a table of settings without it (the unit tests')
    }
    return std::string();
}

void replaceFile(const std::string& path, const std::string& text) {
    // Unchanged: not written. Only a regular file of the same size is read,
    // never through a link nor from a FIFO that would hold the worker.
    if (const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
        struct stat st {};
        std::string held;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) == text.size()) {
            held.resize(text.size());
            size_t done = 0;
            for (ssize_t n; done < held.size(); done += size_t(n))
                if ((n = read(fd, held.data() + done, held.size() - done)) <= 0) break;
            held.resize(done);
        }
        close(fd);
        if (!held.empty() && held == text) return;
    }
    const size_t slash = path.rfind('/');
    std::string temp =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".qvpolicyd-submit.XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) throw std::runtime_error(std::string("cannot create a file beside it: ") + strerror(errno));
    bool written = fchmod(fd, 0644) == 0;
    for (size_t done = 0; written && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += size_t(n);
    }
    const int err = errno;
    written = written && fsync(fd) == 0;
    close(fd);
    if (!written || rename(temp.c_str(), path.c_str()) != 0) {
        const int why = written ? errno : err;
        unlink(temp.c_str());
        throw std::runtime_error(strerror(why));
    }
}

}  // namespace

bool writeFile(State& state) {
    const std::string path = mapPath();
    if (path.empty()) return true;
    try {
        replaceFile(path, atLimitText(state.atLimit, state.logins, hostAccounts(), ordinaryUids()));
        state.warned = false;
        return true;
    } catch (const std::exception& e) {
        // Tried again every minute: said once until it works again.
        QV_LOG_NOPOS(state.warned ? Log::DEBUG : Log::WARNING, Log::Category::Default,
                     "local_submit_map '%s' not written (%s) -> sendmail follows its last table",
                     Log::value(path).c_str(), e.what());
        state.warned = true;
        return false;
    }
}

bool clearFile() {
    State none;
    return writeFile(none);
}

void refresh(DB::Connection& conn, State& state, const Check& check) {
    try {
        std::set<std::string> logins;
        bool wildcard = false;
        auto stmt = conn.prepare("SELECT U_USER FROM USERS WHERE U_USER = '*' OR U_USER NOT LIKE '%@%'");
        stmt->execute();
        while (DB::Row* row = stmt->fetchRow()) {
            const std::string key = row->string(0) ? row->string(0) : "";
            if (key == "*")
                wildcard = true;
            else if (!key.empty())
                logins.insert(key);
        }
        std::set<std::string> atLimit;
        std::vector<std::string> keys(logins.begin(), logins.end());
        if (wildcard) keys.push_back("*");
        for (const std::string& key : keys) {
            const int result = check(key);
            // A check that failed keeps what the key had.
            if (result == 1 || (result == 3 && state.atLimit.count(key))) atLimit.insert(key);
        }
        state.logins = std::move(logins);
        state.wildcard = wildcard;
        state.atLimit = std::move(atLimit);
        state.read = true;
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "The logins at their limit could not be read (%s) -> local_submit_map stays", e.what());
        return;
    }
    writeFile(state);
}

void expire(State& state, const Check& check) {
    for (auto key = state.atLimit.begin(); key != state.atLimit.end();) {
        const int result = check(*key);
        if (result == 0 || result == 2)
            key = state.atLimit.erase(key);
        else
            ++key;
    }
    writeFile(state);
}

void markAtLimit(State& state, const std::string& key) {
    if (key.empty()) return;
    state.atLimit.insert(key);
    // Written also when she was known: her mail passed the table.
    writeFile(state);
}

}  // namespace LocalSubmit
