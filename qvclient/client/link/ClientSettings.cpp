#include "client/link/ClientSettings.h"

#include "Util/ConfigCheck.h"
#include "Util/FileUtil.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/Util.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ClientMain {

namespace {

constexpr size_t MIN_SERVER_PACKET = 65536;
// Root's CLI and the daemons' sessions must fit through the local sockets.
constexpr size_t MIN_LOCAL_PACKET = 65536;

void checkLocalPacketBound() {
    if (byteSetting((*cfg)["qvcp_local_max_packet"]).value_or(0) < MIN_LOCAL_PACKET)
        throw ConfigError("qvcp_local_max_packet", (*cfg)["qvcp_local_max_packet"],
                          "below " + std::to_string(MIN_LOCAL_PACKET) +
                              " bytes, too small for the local services' commands");
}

// A directory on the way to what root runs: root's, and where others can
// write it, sticky (so no one can swap root's entry in it).
std::string ancestorProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return strerror(errno);
    if (st.st_uid == 0 && (st.st_mode & S_ISVTX)) return "";
    return ConfigCheck::rootOnlyProblem(path);
}

// What runs as root or decides whom the agent trusts, beyond the
// configuration file and the main script: the modules the main script
// loads, every directory above the library, and the CA set the panel's
// certificate is checked against. Each is root's and writable by no other
// account.
// Every directory above path (named by key's value) passes ancestorProblem:
// whoever could change one could put another file in path's place.
void checkDirectoriesAbove(const char* key, const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path entry = fs::absolute(fs::path(path), ec).lexically_normal();
    if (ec) return;
    while (entry.has_relative_path() && entry.filename().empty()) entry = entry.parent_path();
    for (fs::path up = entry.parent_path(); !up.empty(); up = up.parent_path()) {
        if (const std::string problem = ancestorProblem(up.string()); !problem.empty())
            throw ConfigError(key, up.string(), problem);
        if (up == up.root_path()) break;
    }
}

void checkTrustedFiles() {
    const std::string& library = (*cfg)["library_path"];
    checkDirectoriesAbove("library_path", library);
    const std::string modules = library + "/lua/quelvane";
    struct stat st {};
    if (::lstat(modules.c_str(), &st) == 0) {
        ConfigCheck::rootOnly("library_path", modules);
        std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(modules.c_str()), &::closedir);
        if (!listing) throw ConfigError("library_path", modules, strerror(errno));
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lua") == 0)
                ConfigCheck::rootOnly("library_path", modules + "/" + name);
        }
    }
    ConfigCheck::rootOnly("ssl_ca", configuredPath("ssl_ca"));
    checkDirectoriesAbove("ssl_ca", configuredPath("ssl_ca"));
}

// The daemons reach the private socket through the directory's group: the
// service account must be in it, or every daemon's connect fails.
void checkServiceAccountInGroup() {
    const std::string& user = (*cfg)["user"];
    const std::string& group = (*cfg)["group"];
    const gid_t gid = Util::getgrnam(group);
    const gid_t primary = Util::getpwnam(user).second;
    std::vector<gid_t> groups(64);
    int n = int(groups.size());
    if (getgrouplist(user.c_str(), primary, groups.data(), &n) == -1) {
        groups.resize(size_t(n));
        if (getgrouplist(user.c_str(), primary, groups.data(), &n) == -1) n = 0;
    }
    groups.resize(size_t(std::max(n, 0)));
    for (gid_t g : groups)
        if (g == gid) return;
    if (primary == gid) return;
    throw ConfigError(
        "group", group,
        "the service account '" + user +
            "' (user) is not a member of it, so the daemons could not reach the private socket");
}

// What is wrong with an existing private socket directory, as the worker
// would refuse it, with what the administrator can do. A directory that
// looks as the agent makes it (root's, 0750, nothing in it but the
// socket) and only has an older group is the agent's own from before a
// change of `group`: it gets the group now. Empty when all is well.
std::string privateDirectoryProblem(const std::string& dir, const std::string& socketName, gid_t gid) {
    const std::string fix =
        ": remove it (the agent makes it anew) or make it root's, group '" + (*cfg)["group"] + "', mode 0750";
    const size_t slash = dir.rfind('/');
    const std::string parent = slash == 0 ? "/" : dir.substr(0, slash);
    struct stat st {};
    if (::stat(parent.c_str(), &st) == 0 &&
        (st.st_uid != 0 || (!(st.st_mode & S_ISVTX) && (st.st_mode & (S_IWGRP | S_IWOTH)))))
        return "'" + parent + "' can be changed by an account other than root";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) {
        if (errno == ENOENT) return "";
        return "'" + dir + "': " +
               (errno == ENOTDIR || errno == ELOOP ? std::string("not a directory") : strerror(errno)) + fix;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } guard{fd};
    if (::fstat(fd, &st) != 0) return "'" + dir + "': " + strerror(errno);
    if (st.st_uid != 0) return "'" + dir + "' is not root's" + fix;
    if (st.st_gid == gid && (st.st_mode & 0027) == 0) return "";
    bool agentsOwn = (st.st_mode & 07777) == 0750;
    if (agentsOwn) {
        const int listFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* list = listFd == -1 ? nullptr : ::fdopendir(listFd);
        if (!list) {
            if (listFd != -1) ::close(listFd);
            agentsOwn = false;
        } else {
            while (const dirent* entry = ::readdir(list)) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                struct stat entrySt {};
                if (name != socketName || ::fstatat(fd, name.c_str(), &entrySt, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISSOCK(entrySt.st_mode))
                    agentsOwn = false;
            }
            ::closedir(list);
        }
    }
    if (agentsOwn && ::fchown(fd, 0, gid) == 0) {
        QV_LOG(Log::NOTICE, Log::Category::Default, "Private socket directory %s: group %u changed to %s",
               dir.c_str(), unsigned(st.st_gid), (*cfg)["group"].c_str());
        return "";
    }
    return StringUtil::sprintf("'%s' (mode %04o, group %u) is not one only root and group '%s' can enter",
                               dir.c_str(), unsigned(st.st_mode & 07777), unsigned(st.st_gid),
                               (*cfg)["group"].c_str()) +
           fix;
}

}  // namespace

const std::vector<Configuration::cfgItems>& configItems() {
    static const std::vector<Configuration::cfgItems> items = {
        {"base_path", "", 1, false},
        {"pid_file", "/run/quelvane/qvclient.pid", 1, false},
        {"log_file", "/var/log/quelvane/qvclient.log", 1, false},
        {"log_level", "info", 1, false},
        {"resource_path", "/usr/share/quelvane", 1, false},
        {"library_path", "/usr/lib/quelvane", 1, false},
        {"libexec_path", "/usr/lib/quelvane", 1, false},
        {"user", "quelvane", 1, false},
        {"group", "quelvane", 1, false},
        {"terminal", "all", 1, false},
        {"qvcp_local", "socket:/run/quelvane/quelvane.sock", 1, true},
        {"qvcp_local_mode", "0666", 1, false},
        // Root's and the service account's own way in: a socket in a
        // directory only root and `group` can enter, so that no local user
        // can reach its queue, let alone fill it.
        {"qvcp_private", "socket:/run/quelvane/private/quelvane.sock", 1, false},
        // Largest packet part a local connection may send once authenticated.
        {"qvcp_local_max_packet", "16777216", 1, false},
        // Largest packet part the panel server may send; past it the link is
        // closed and made again. Bulk data travels on data connections, so
        // commands stay far below this.
        {"qvcp_server_max_packet", "67108864", 1, false},
        // Bytes of packets held while the server link is down or not yet
        // authenticated; past it packets are refused, not held.
        {"qvcp_server_max_held", "16777216", 1, false},
        // Largest authorized_keys file the SSH key commands read or extend.
        {"ssh_key_file_max_size", "4194304", 1, false},
        {"host_id", "", 1, false},
        {"server", "", 1, false},
        // The host's certificate and key, and the CAs the server's
        // certificate must verify against.
        {"ssl_cert", "/etc/quelvane/qvclient.crt", 1, false},
        {"ssl_key", "/etc/quelvane/qvclient.key", 1, false},
        {"ssl_ca", "/etc/quelvane/qvcp-ca.pem", 1, false},
    };
    return items;
}

const std::vector<const char*>& byteSettingKeys() {
    static const std::vector<const char*> keys = {"qvcp_local_max_packet", "qvcp_server_max_packet",
                                                  "qvcp_server_max_held", "ssh_key_file_max_size"};
    return keys;
}

std::optional<size_t> byteSetting(const std::string& value) {
    if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long long n = std::stoull(value);
    if (n == 0 || n > 0xFFFFFFFFull) return std::nullopt;
    return size_t(n);
}

std::string configuredPath(const char* key) {
    const std::string& value = (*cfg)[key];
    try {
        return FileUtil::absName(value, (*cfg)["base_path"]);
    } catch (const std::exception&) {
        // absName finds the directory missing; said the same way as elsewhere.
        ConfigCheck::parentDirectory(key, value);
        throw;
    }
}

std::string privateSocketPath() {
    const std::string& base = (*cfg)["base_path"];
    const std::string path = (*cfg)["qvcp_private"].substr(7);
    return path[0] == '/' || base.empty() ? path : base + "/" + path;
}

void checkStartSettings() {
    ConfigCheck::directory("base_path", true);
    ConfigCheck::parentDirectory("pid_file", (*cfg)["pid_file"]);
    ConfigCheck::parentDirectory("log_file", (*cfg)["log_file"]);
    // The Lua runs as root: no other account may change it.
    const std::string& library = (*cfg)["library_path"];
    ConfigCheck::readableFile("library_path", library + "/lua/quelvane.lua");
    for (const std::string& path : {library, library + "/lua", library + "/lua/quelvane.lua"})
        ConfigCheck::rootOnly("library_path", path);
    ConfigCheck::user("user");
    ConfigCheck::group("group", false);
    checkServiceAccountInGroup();
    // The panel's commands, its settings among them, must fit.
    if (byteSetting((*cfg)["qvcp_server_max_packet"]).value_or(0) < MIN_SERVER_PACKET)
        throw ConfigError(
            "qvcp_server_max_packet", (*cfg)["qvcp_server_max_packet"],
            "below " + std::to_string(MIN_SERVER_PACKET) + " bytes, too small for the panel's commands");
    ConfigCheck::fileMode("qvcp_local_mode");
    for (const std::string& value : cfg->getStringList("qvcp_local")) {
        if (value.rfind("socket:", 0) != 0 || value.size() == 7)
            throw ConfigError("qvcp_local", value, "not \"socket:\" and a path (a UNIX socket)");
        const std::string& base = (*cfg)["base_path"];
        const std::string path =
            value[7] == '/' || base.empty() ? value.substr(7) : base + "/" + value.substr(7);
        ConfigCheck::socketPath("qvcp_local", path);
    }
    const std::string& privateValue = (*cfg)["qvcp_private"];
    if (privateValue.rfind("socket:", 0) != 0 || privateValue.size() == 7)
        throw ConfigError("qvcp_private", privateValue, "not \"socket:\" and a path (a UNIX socket)");
    // The agent makes the socket's own directory; the one above must exist.
    const std::string privatePath = privateSocketPath();
    const std::string privateDir = privatePath.substr(0, privatePath.rfind('/'));
    ConfigCheck::socketPath("qvcp_private", privateDir);
    if (const std::string problem = privateDirectoryProblem(
            privateDir, privatePath.substr(privatePath.rfind('/') + 1), Util::getgrnam((*cfg)["group"]));
        !problem.empty())
        throw ConfigError("qvcp_private", privateValue, problem);
    ConfigCheck::readableFile("ssl_cert", configuredPath("ssl_cert"));
    ConfigCheck::readableFile("ssl_key", configuredPath("ssl_key"));
    ConfigCheck::rootOnly("ssl_key", configuredPath("ssl_key"), true);
    ConfigCheck::readableFile("ssl_ca", configuredPath("ssl_ca"));
    checkLocalPacketBound();
    checkTrustedFiles();
}

}  // namespace ClientMain
