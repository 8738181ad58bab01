/*
 * Validates single settings by asking the system what the daemon will later need from it: stat for
 * paths, name lookups for accounts, getaddrinfo for addresses. Checks that take just a key fetch
 * the value through valueOf, so the configuration must be loaded first; the others receive a path
 * from their caller and use the key for the message. A failing check throws, so the first bad
 * value ends a run of checks. The exception is rootOnlyProblem, which returns the reason as text
 * and leaves the throwing to rootOnly.
 */
#include "Util/ConfigCheck.h"

#include "Util/Configuration.h"
#include "Util/Log.h"
#include "Util/Util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

ConfigError::ConfigError(const std::string& key, const std::string& value, const std::string& reason)
    : std::runtime_error(key + " = '" + Log::escape(value) + "': " + reason) {}

namespace ConfigCheck {

namespace {

// Throws a plain std::runtime_error, not a ConfigError, when the key was not declared.
const std::string& valueOf(const char* key) {
    return (*cfg)[key];
}

// "/run/qv.sock" gives "/run", "/qv.sock" gives "/" and "qv.sock" gives "."; without the slash ==
// 0 case a file in the root would yield an empty directory name.
std::string directoryPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool isDirectory(const std::string& path, std::string& why) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        why = strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "not a directory";
        return false;
    }
    return true;
}

}  // namespace

mode_t fileMode(const char* key) {
    const std::string& value = valueOf(key);
    // The length and digit tests come first so that std::stoul can neither throw nor stop early at
    // a stray character. Four octal digits reach 07777, so the range test is still needed: "0644"
    // becomes 420 and passes, "1777" is refused.
    if (!value.empty() && value.size() <= 4 && value.find_first_not_of("01234567") == std::string::npos) {
        const unsigned long mode = std::stoul(value, nullptr, 8);
        if (mode <= 0777) return mode_t(mode);
    }
    throw ConfigError(key, value, "not an octal file mode from 0 to 0777");
}

uint16_t port(const char* key) {
    const std::string& value = valueOf(key);
    // Five digits reach 99999 at most, so the conversion cannot overflow. "00080" is accepted as
    // 80, while "0" and "65536" fail the range test.
    if (!value.empty() && value.size() <= 5 && value.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long n = std::stoul(value);
        if (n >= 1 && n <= 65535) return uint16_t(n);
    }
    throw ConfigError(key, value, "not a port number from 1 to 65535");
}

void oneOf(const char* key, std::initializer_list<const char*> allowed) {
    const std::string& value = valueOf(key);
    std::string list;
    for (const char* word : allowed) {
        if (value == word) return;
        list += list.empty() ? "" : ", ";
        list += word;
    }
    throw ConfigError(key, value, "not one of " + list);
}

void user(const char* key, bool allowEmpty) {
    const std::string& value = valueOf(key);
    if (value.empty() && allowEmpty) return;
    try {
        // Called for the exception it raises on failure, whose text becomes part of the reason.
        Util::getpwnam(value);
    } catch (const std::exception& e) {
        throw ConfigError(key, value, std::string("no such user (") + e.what() + ")");
    }
}

void group(const char* key, bool allowEmpty) {
    const std::string& value = valueOf(key);
    if (value.empty() && allowEmpty) return;
    try {
        Util::getgrnam(value);
    } catch (const std::exception& e) {
        throw ConfigError(key, value, std::string("no such group (") + e.what() + ")");
    }
}

void parentDirectory(const char* key, const std::string& path) {
    // directoryPart would turn an empty path into ".", which exists, so the empty case has to be
    // refused beforehand.
    if (path.empty()) throw ConfigError(key, path, "empty path");
    const std::string dir = directoryPart(path);
    std::string why;
    if (!isDirectory(dir, why)) throw ConfigError(key, path, "its directory '" + dir + "': " + why);
}

void directory(const char* key, bool allowEmpty) {
    const std::string& value = valueOf(key);
    if (value.empty() && allowEmpty) return;
    std::string why;
    if (!isDirectory(value, why)) throw ConfigError(key, value, why);
}

void readableFile(const char* key, const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw ConfigError(key, path, strerror(errno));
    if (!S_ISREG(st.st_mode)) throw ConfigError(key, path, "not a regular file");
    // access() judges by the real user and group ids, not the effective ones.
    if (access(path.c_str(), R_OK) != 0) throw ConfigError(key, path, strerror(errno));
}

void socketPath(const char* key, const std::string& path) {
    // sun_path must also hold the terminating null byte, hence >=: with Linux's 108-byte array the
    // longest path accepted is 107 bytes.
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        throw ConfigError(key, path,
                          "longer than a socket address holds (" +
                              std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes)");
    parentDirectory(key, path);
}

std::string rootOnlyProblem(const std::string& path, bool secret) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return strerror(errno);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    if (st.st_uid != 0)
        return std::string("owned by uid ") + std::to_string(st.st_uid) + " (mode " + mode + "), not by root";
    // 0022 is the write bits of group and others, 0077 all their bits. Mode 0640 passes when
    // secret is false, as 0640 & 0022 is 0, and fails when it is true, as 0640 & 0077 leaves 0040.
    if (st.st_mode & 0022) return std::string("mode ") + mode + ": an account other than root can change it";
    if (secret && (st.st_mode & 0077))
        return std::string("mode ") + mode + ": an account other than root can read it";
    return "";
}

void rootOnly(const char* key, const std::string& path, bool secret) {
    const std::string problem = rootOnlyProblem(path, secret);
    if (!problem.empty()) throw ConfigError(key, path, problem);
}

void listenAddress(const char* hostKey, const char* portKey) {
    const std::string& host = valueOf(hostKey);
    // port() throws under portKey, so a bad port is reported before the host is examined.
    const std::string service = std::to_string(port(portKey));
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Digits and dots, or a colon, name no host: such a value is a numeric
    // address or a mistake, never something a resolver could answer later.
    const bool dotted = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
    if (dotted || host.find(':') != std::string::npos) {
        unsigned char buffer[sizeof(in6_addr)];
        if (inet_pton(dotted ? AF_INET : AF_INET6, host.c_str(), buffer) != 1)
            throw ConfigError(
                hostKey, host,
                dotted ? "not an IPv4 address to listen on" : "not an IPv6 address to listen on");
    }
    addrinfo* res = nullptr;
    // A null host together with AI_PASSIVE asks for the wildcard address. The result list is freed
    // unread, since just the return code matters.
    const int rc = getaddrinfo(host == "*" ? nullptr : host.c_str(), service.c_str(), &hints, &res);
    if (res) freeaddrinfo(res);
    // A resolver that is not up yet is the start's to retry.
    if (rc == 0 || rc == EAI_AGAIN || rc == EAI_SYSTEM || rc == EAI_MEMORY) return;
    throw ConfigError(hostKey, host, std::string("not an address to listen on (") + gai_strerror(rc) + ")");
}

}  // namespace ConfigCheck
