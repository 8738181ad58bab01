#include "PolicydSettings.h"

#include "Util/ConfigCheck.h"
#include "Util/Configuration.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/Util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace PolicydSettings {

namespace {

bool isSqlite() {
    return (*cfg)["db_driver"] == "sqlite";
}

// The driver's own options that make sense in the file; the waits are the
// daemon's.
void checkMariadbOptions() {
    const std::string& options = (*cfg)["db_options"];
    size_t start = 0;
    while (start <= options.size()) {
        size_t comma = options.find(',', start);
        if (comma == std::string::npos) comma = options.size();
        const std::string item = options.substr(start, comma - start);
        start = comma + 1;
        if (item.empty()) continue;
        bool known = false;
        for (const char* prefix : {"socket=", "charset=", "collation=", "auth-plugin="})
            known = known || item.compare(0, std::strlen(prefix), prefix) == 0;
        for (const char* flag : {"tls", "tls-verify-server", "no-secure-auth", "strict-mode"})
            known = known || item == flag;
        if (item.compare(0, 5, "port=") == 0) {
            const std::string port = item.substr(5);
            known = !port.empty() && port.size() <= 5 &&
                    port.find_first_not_of("0123456789") == std::string::npos && std::stoul(port) <= 65535;
        }
        if (!known)
            throw ConfigError("db_options", options,
                              "'" + item +
                                  "' is none of socket=, port=, charset=, collation=, auth-plugin=, tls, "
                                  "tls-verify-server, no-secure-auth, strict-mode");
    }
}

std::string withBase(const std::string& path) {
    const std::string& base = (*cfg)["base_path"];
    return base.empty() || (!path.empty() && path[0] == '/') ? path : base + "/" + path;
}

// The first port an account without privileges may bind.
unsigned unprivilegedPortStart() {
    unsigned first = 1024;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "re")) {
        if (fscanf(f, "%u", &first) != 1) first = 1024;
        fclose(f);
    }
    return first;
}

void checkListener(const char* addrKey, const char* modeKey, const char* ownerKey, const char* groupKey,
                   const char* portKey, const char* earlierPort, const char* postfixSide) {
    ConfigCheck::fileMode(modeKey);
    const uint16_t port = ConfigCheck::port(portKey);
    const std::string& address = (*cfg)[addrKey];
    if (address.rfind("socket:", 0) != 0) {
        ConfigCheck::listenAddress(addrKey, portKey);
        // A file of an earlier version that left the port at its default
        // had postfix on the old default; moving silently would leave
        // postfix refused and the old port free for any account to answer.
        if (!cfg->isSet(portKey))
            throw ConfigError(portKey, (*cfg)[portKey],
                              std::string("not set: set the port postfix's ") + postfixSide +
                                  " names in this file; a file of a release whose default was " +
                                  (*cfg)[portKey] + " needs \"" + portKey + " = " + (*cfg)[portKey] +
                                  "\", one of a release whose default was " + earlierPort +
                                  " (which any account may take) needs a port below 1024, there as here");
        // Between a stop and the next start any account may bind a port
        // that needs no privilege, and postfix would then talk to her.
        const unsigned first = unprivilegedPortStart();
        if (port >= first)
            throw ConfigError(portKey, (*cfg)[portKey],
                              "any account can take a TCP port from " + std::to_string(first) +
                                  " up while the daemon restarts: choose one below " + std::to_string(first));
        return;
    }
    ConfigCheck::socketPath(addrKey, withBase(address.substr(7)));
    ConfigCheck::user(ownerKey, true);
    ConfigCheck::group(groupKey, true);
}

// Whether the worker, which runs as user with group as its only group, may
// do what mask (S_IXOTH, S_IWOTH...) asks on st.
bool workerMay(const struct stat& st, uid_t uid, gid_t gid, mode_t mask) {
    if (uid == 0) return true;
    if (st.st_uid == uid) return st.st_mode & (mask << 6);
    if (st.st_gid == gid) return st.st_mode & (mask << 3);
    return st.st_mode & mask;
}

// The worker connects to the agent as the configured user with only the
// configured group: each directory on the way to the socket that is there
// already must let it through, and the socket take its connect. A missing
// directory is the agent's to make when it starts.
void checkAgentReach(const std::string& value) {
    const std::string& user = (*cfg)["user"];
    const std::pair<uint32_t, uint32_t> account = Util::getpwnam(user);
    const std::string& group = (*cfg)["group"];
    const gid_t gid = group.empty() ? account.second : Util::getgrnam(group);
    const std::string path = withBase(value.substr(7));
    const std::string workerGroup = group.empty() ? Util::getgrgid(gid) : group;
    const std::string who = "the worker (user '" + user + "', group '" + workerGroup + "') cannot ";
    // The directory's own group, by name where it has one: the worker must
    // have it, whatever the settings say.
    auto fix = [&workerGroup](const struct stat& st) {
        std::string name;
        try {
            name = "'" + Util::getgrgid(st.st_gid) + "'";
        } catch (const std::exception&) {
            name = std::to_string(st.st_gid);
        }
        return StringUtil::sprintf(" (owner %u, mode %04o): its group is %s, not the worker's '%s'",
                                   unsigned(st.st_uid), unsigned(st.st_mode & 07777), name.c_str(),
                                   workerGroup.c_str());
    };
    struct stat st {};
    size_t slash = 0;
    while ((slash = path.find('/', slash + 1)) != std::string::npos) {
        const std::string dir = path.substr(0, slash);
        if (::stat(dir.c_str(), &st) != 0) return;
        if (!workerMay(st, account.first, gid, S_IXOTH))
            throw ConfigError("qvcp_local", value, who + "enter '" + dir + "'" + fix(st));
    }
    if (::stat(path.c_str(), &st) == 0 && !workerMay(st, account.first, gid, S_IWOTH))
        throw ConfigError("qvcp_local", value, who + "connect to '" + path + "'" + fix(st));
}

// checkAgentReach, waiting while the agent may still be about to give its
// directory its group: at boot tmpfiles.d makes the directory with the
// account's group and the agent regroups it as it starts, before it makes
// its socket. Once the socket is there, the directory is as it stays.
void checkAgentReachOnceReady(const std::string& value) {
    const std::string path = withBase(value.substr(7));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(AGENT_GROUP_WAIT_SECONDS);
    bool told = false;
    for (;;) {
        try {
            checkAgentReach(value);
            return;
        } catch (const ConfigError& e) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 || std::chrono::steady_clock::now() >= deadline) throw;
            if (!told)
                QV_LOG_NOPOS(Log::NOTICE, Log::Category::Default,
                             "%s -> the agent has not made its socket yet: waiting up to %d s for it to give "
                             "the directory its group",
                             e.what(), AGENT_GROUP_WAIT_SECONDS);
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

}  // namespace

bool addressBytes(const std::string& text, std::array<unsigned char, 16>& bytes) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        bytes.fill(0);
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &v4, 4);
        return true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    std::memcpy(bytes.data(), &v6, 16);
    return true;
}

std::vector<std::array<unsigned char, 16>> postfixHosts() {
    const std::string& value = (*cfg)["postfix_hosts"];
    std::vector<std::array<unsigned char, 16>> hosts;
    size_t start = 0;
    while (start < value.size()) {
        const size_t end = std::min(value.find_first_of(", \t", start), value.size());
        const std::string item = value.substr(start, end - start);
        start = end + 1;
        if (item.empty()) continue;
        std::array<unsigned char, 16> bytes{};
        if (!addressBytes(item, bytes))
            throw ConfigError("postfix_hosts", value, "'" + item + "' is no IPv4 or IPv6 address");
        hosts.push_back(bytes);
    }
    return hosts;
}

void checkAccount() {
    ConfigCheck::user("user");
    ConfigCheck::group("group");
}

void checkSubmitMap() {
    const std::string& path = (*cfg)["local_submit_map"];
    if (path.empty()) return;
    if (path[0] != '/') throw ConfigError("local_submit_map", path, "not an absolute path");
    const uid_t user = Util::getpwnam((*cfg)["user"]).first;
    auto trusted = [user](uid_t owner) { return owner == 0 || owner == user; };
    // Whoever else can change a directory on the way could put a file of
    // her own there, which postfix reads as the table and whose reading
    // (a FIFO) stops the daemon; in a sticky one only the next entry's
    // owner can replace it.
    std::string dir = path.substr(0, path.rfind('/'));
    // The owner of the entry below, when it exists.
    bool known = false;
    uid_t next = 0;
    for (;;) {
        const std::string at = dir.empty() ? "/" : dir;
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0) {
            // Not made yet (the table is then not written, with a warning):
            // whoever may make it is checked above.
            if (errno != ENOENT || dir.empty())
                throw ConfigError("local_submit_map", path, at + ": " + strerror(errno));
            known = false;
            dir.erase(dir.rfind('/'));
            continue;
        }
        if (!S_ISDIR(st.st_mode)) throw ConfigError("local_submit_map", path, at + " is not a directory");
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        if (!trusted(st.st_uid))
            throw ConfigError(
                "local_submit_map", path,
                at + " belongs to uid " + std::to_string(st.st_uid) + ", neither root nor " + (*cfg)["user"]);
        if ((st.st_mode & 0022) && !((st.st_mode & S_ISVTX) && known && trusted(next)))
            throw ConfigError("local_submit_map", path,
                              at + " (mode " + mode + ") can be changed by another account");
        if (dir.empty()) return;
        known = true;
        next = st.st_uid;
        dir.erase(dir.rfind('/'));
    }
}

void check(bool start) {
    ConfigCheck::oneOf("db_driver", {"sqlite", "mysql"});
    if (isSqlite())
        ConfigCheck::parentDirectory("db_name", (*cfg)["db_name"]);
    else
        checkMariadbOptions();
    if (!start) return;

    ConfigCheck::directory("base_path", true);
    ConfigCheck::parentDirectory("pid_file", (*cfg)["pid_file"]);
    ConfigCheck::parentDirectory("log_file", (*cfg)["log_file"]);
    checkListener("sock_addr", "sock_mode", "sock_owner", "sock_group", "sock_port", "8385",
                  "check_policy_service");
    checkListener("lookup_sock_addr", "lookup_sock_mode", "lookup_sock_owner", "lookup_sock_group",
                  "lookup_sock_port", "8885", "socketmap: table");
    const std::string& milter = (*cfg)["milter_sock_addr"];
    if (!milter.empty()) {
        // Only postfix's cleanup has any business there: no TCP.
        if (milter.rfind("socket:", 0) != 0 || milter.size() == 7)
            throw ConfigError("milter_sock_addr", milter, "not \"socket:\" and a path (or empty)");
        ConfigCheck::fileMode("milter_sock_mode");
        ConfigCheck::socketPath("milter_sock_addr", withBase(milter.substr(7)));
    }
    postfixHosts();
    const std::vector<std::string> agent = cfg->getStringList("qvcp_local");
    const std::string first = agent.empty() ? std::string() : agent.front();
    if (first.rfind("socket:", 0) != 0 || first.size() == 7)
        throw ConfigError("qvcp_local", first, "not \"socket:\" and the agent's socket path");
    checkAgentReachOnceReady(first);
}

std::string driverOptions(bool create) {
    if (isSqlite()) return create ? "create" : "";
    const std::string wait = std::to_string(MARIADB_WAIT_SECONDS);
    // The daemon's waits come last: they hold whatever the file says.
    std::string options = (*cfg)["db_options"];
    if (!options.empty()) options += ",";
    return options + "lock-wait=" + wait + ",read-timeout=" + std::to_string(MARIADB_READ_TIMEOUT_SECONDS) +
           ",no-retry";
}

}  // namespace PolicydSettings
