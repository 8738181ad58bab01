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
#include <set>
#include <sstream>

namespace LocalSubmit {

namespace {

// A login as a plain pattern: letters, digits, '_' and '-' as they are,
// '.' and '$' (machine accounts) bracketed; anything else cannot be written
// safely and leaves the name out.
bool pattern(const std::string& name, std::string& out) {
    if (name.empty() || name.size() > 64) return false;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-')
            out += char(c);
        else if (c == '.' || c == '$')
            out += std::string("[") + char(c) + "]";
        else
            return false;
    }
    return true;
}

// The names as rules, matched regardless of case: postfix folds the login
// name to lower case before it asks any table, so "Cust" comes as "cust"
// and a case-sensitive rule would let her pass unasked. A few names to a
// pattern: the C library's matcher slows down steeply with the size of an
// alternation (five thousand names took 6 s for every submission, twenty
// thousand a minute and a half), and postfix reads the table for each one.
// Negated, every group but the last opens an "if" the next ones sit inside,
// so a login passes only outside all of them.
std::string rules(const std::vector<std::string>& names, bool negated) {
    constexpr size_t perRule = 20;
    std::string text, closing;
    for (size_t first = 0; first < names.size(); first += perRule) {
        const size_t end = std::min(names.size(), first + perRule);
        std::string group = "/^(";
        for (size_t i = first; i < end; ++i) group += (i > first ? "|" : "") + names[i];
        group += ")$/";
        if (!negated)
            text += group + " OK\n";
        else if (end < names.size()) {
            text += "if !" + group + "\n";
            closing += "endif\n";
        } else
            text += "!" + group + " OK\n";
    }
    return text + closing;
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

std::string mapText(const std::vector<std::string>& keys,
                    const std::vector<std::pair<std::string, uid_t>>& accounts,
                    std::pair<uid_t, uid_t> ordinary) {
    std::set<std::string> limited, limitedFolded;
    bool wildcard = false;
    for (const std::string& key : keys) {
        if (key == "*")
            wildcard = true;
        else if (key.find('@') == std::string::npos) {
            limited.insert(key);
            limitedFolded.insert(folded(key));
        }
    }
    std::string text =
        "# Written by qvpolicyd whenever limits change: the logins that may submit\n"
        "# mail without asking its lookup socket. Do not edit.\n";
    std::vector<std::string> names;
    if (!wildcard) {
        // Everyone but the logins with limits; one that cannot be written
        // would pass unasked, so then only the system's accounts pass.
        bool all = true;
        for (const std::string& name : limited) {
            std::string p;
            if (!pattern(name, p)) {
                all = false;
                break;
            }
            names.push_back(p);
        }
        if (all) return text + (names.empty() ? "/^/ OK\n" : rules(names, true));
        names.clear();
    }
    // A "*" row holds every login without a row of its own but root's and
    // the system accounts'. postfix asks by the folded name: a system
    // account's name that folds like a customer's ("Root" beside "root")
    // would let her pass as it, so such a name asks the socket, which knows
    // the submitter by her uid.
    std::set<std::string> customers, seen;
    for (const auto& [name, uid] : accounts)
        if (!systemUid(uid, ordinary)) customers.insert(folded(name));
    for (const auto& [name, uid] : accounts) {
        std::string p;
        const std::string f = folded(name);
        if (!systemUid(uid, ordinary) || limitedFolded.count(f) || customers.count(f) ||
            !seen.insert(f).second || !pattern(name, p))
            continue;
        names.push_back(p);
    }
    return names.empty() ? text : text + rules(names, false);
}

void writeMap(DB::Connection& conn) {
    // The loop thread's (and the supervisor's, before the fork).
    static bool warned = false;
    std::string path;
    try {
        if (cfg) path = (*cfg)["local_submit_map"];
    } catch (const std::runtime_error&) {
        return;  // a table of settings without it (the unit tests')
    }
    if (path.empty()) return;
    try {
        std::vector<std::string> keys;
        auto stmt = conn.prepare("SELECT U_USER FROM USERS WHERE U_USER = '*' OR U_USER NOT LIKE '%@%'");
        stmt->execute();
        while (DB::Row* row = stmt->fetchRow()) keys.emplace_back(row->string(0) ? row->string(0) : "");
        const std::string text = mapText(keys, hostAccounts(), ordinaryUids());
        {
            std::ifstream current(path, std::ios::binary);
            std::ostringstream held;
            held << current.rdbuf();
            if (current && held.str() == text) {
                warned = false;
                return;
            }
        }
        const size_t slash = path.rfind('/');
        std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                           ".qvpolicyd-submit.XXXXXX";
        const int fd = mkstemp(temp.data());
        if (fd < 0)
            throw std::runtime_error(std::string("cannot create a file beside it: ") + strerror(errno));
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
        warned = false;
    } catch (const std::exception& e) {
        // Tried again every minute: said once until it works again.
        QV_LOG_NOPOS(warned ? Log::DEBUG : Log::WARNING, Log::Category::Default,
                     "local_submit_map '%s' not written (%s) -> local submission follows its last table",
                     Log::value(path).c_str(), e.what());
        warned = true;
    }
}

}  // namespace LocalSubmit
