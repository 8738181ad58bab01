#pragma once

#include "Util/Json.h"

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace Channels {

// Where a borg or restic repository lies and how the tool reaches it, as
// the request's "storage" object gives it.
struct RepoTarget {
    std::string protocol;
    std::string host;
    std::string sshUser;
    std::string sshPassword;
    std::string sshKey;
    std::string path;
    std::string password;
    std::string user = "quelvane";
    std::string name;
    uint16_t port = 22;
    std::optional<int> nice;
    std::optional<int> ionice;

    // host as ssh takes it on its command line: an IPv6 address without
    // the brackets that host keeps for the repository URLs.
    std::string sshHost() const;
};

// One run of a tool: its environment and its arguments after argv[0].
struct ToolCommandLine {
    std::vector<std::string> env;
    std::vector<std::string> args;
};

// The repository target read from the request, and the files the tool's ssh
// needs.
class RepoChannelBase : public RepoTarget {
public:
    RepoChannelBase() = default;

    // Fills the target or throws: "Invalid JSON missing: ..." for
    // "/protocol", "/path" (and "/auth/user" for "ssh/sftp"), the JSON
    // library's errors for a missing "host" or a member of the wrong type,
    // "Please specify at least one of '/auth/key' or '/auth/password'",
    // "Invalid ssh user" for a login that holds anything but letters,
    // digits and "._+-@%" or starts with "-" (it ends up as a word of the ssh
    // command line), "Invalid ssh host" for a host that is not a name, an
    // IPv4 address or an IPv6 address (isHostLiteral; a bare IPv6 address
    // is kept in brackets, "::1" as "[::1]"), "Invalid ssh port" outside
    // 0..65535 and "Number out of range for '<name>'" for a number no integer
    // holds. "nice" is taken into 0..19, "ionice" into 4..7. Other strings
    // are taken as they are.
    void readRepoTarget(const json& storage);

    // Writes sshKey into a new file of mode 0600 directly below runDir and
    // returns its path; a name's characters that could leave the directory
    // or split the ssh command line become "_". Throws "Failed to create
    // temp-sshkey file (...)" or "Failed to write sshkey to keyfile (...)";
    // a file whose write failed is removed.
    std::string writeSshKeyFile(unsigned long jobId);

protected:
    // The ssh command up to the login words, each word single-quoted for the
    // tool's word splitter, for the tool to run as the user
    // (uid, gid): with the key file (written to keyFile and given to the
    // user) when there is a key, else behind the daemon's password mode with
    // the password in QV_SSHPASS. Host keys: the first one met is kept in
    // knownHostsDir's "known_hosts.<user>" (0600, the user's); a changed one
    // ends ssh before any password is sent. Throws when a file cannot be
    // made or given to the user.
    std::string sshCommandBase(unsigned long jobId, uint32_t uid, uint32_t gid, std::string& keyFile);

public:
    // The daemon's run-time directory: key files, the working directory of
    // runs without a base path. Tests point it elsewhere.
    std::string runDir = "/run/qvbackup/";
    // The tools' own account: a root job may use a local repository that
    // belongs to it (RootStorage).
    std::string toolsAccount = "quelvane";
    // Where ssh keeps the host keys it accepted, one file per local user.
    std::string knownHostsDir = "/var/lib/qvbackup/";
    // ssh gives up on a host that has not finished its greeting after
    // sshConnectTimeout seconds, and on one silent for sshAliveInterval times
    // sshAliveCountMax seconds: a minute each, as the FTP transport's idle
    // limit. Tests shorten them.
    int sshConnectTimeout = 60;
    int sshAliveInterval = 15;
    int sshAliveCountMax = 4;
};

// Whether a path to back up (relative to the absolute basePath) is surely
// not there, looked at as root walks: to the base following only links
// root alone controls and entering no file system an account other than
// root mounted; below it one step at a time, following no link and
// entering no other mount than the base's. A link or another mount on the
// way counts as there (the checks before the tool judge it, off the loop
// thread, under their time bound): no file system mounted inside the base,
// hers or root's own that stopped answering, is asked on the loop thread.
bool surelyMissing(const std::string& basePath, const std::string& path);

// The paths (below basePath) that a backup saves: those there, in their
// order; each missing one is logged as a warning. When none is there, error
// becomes "No Data to backup found", which is logged and thrown. missing
// tells whether a path is not there (surelyMissing).
std::list<std::string> pathsToBackUp(unsigned long jobId, const std::string& basePath,
                                     const std::list<std::string>& paths,
                                     bool (*missing)(const std::string& basePath, const std::string& path),
                                     std::string& error);

// The tool user's own cache directory "<base>/<uid>" (0700, owned by uid and
// gid), made by root: base is reached from "/" without following a link,
// each of its directories must be root's and writable by nobody else
// (missing ones are made 0755), so nobody but root can put anything in the
// user's place (a shared directory on the way must be sticky); an existing
// directory there is given to the user. Returns the path
// with a trailing "/"; throws std::runtime_error "Failed to prepare cache
// directory (<path>): <reason>".
std::string makeUserCacheDir(const std::string& base, uint32_t uid, uint32_t gid);

// A restore's paths, with one that names the archive's top ("", ".", "./"
// and the like) taken as the whole archive (no path).
std::list<std::string> restorePaths(const std::list<std::string>& paths);

// "nice" and "ionice" of a request, taken into 0..19 and 4..7 (never above
// the default priorities).
void readPriorities(const json& storage, std::optional<int>& nice, std::optional<int>& ionice);

// The words single-quoted and joined by spaces, as restic's splitter and
// borg's shlex read them back; throws for a word holding a quote, "\", "$",
// "`", "," or a control character.
std::string quoteWords(const std::vector<std::string>& words);

}  // namespace Channels
