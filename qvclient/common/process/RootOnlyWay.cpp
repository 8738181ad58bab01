/*
 * Judges whether a path can be changed by root alone, by giving TrustedWalk a rule that refuses a
 * directory others could write to. The walk calls back into the rule, which passes each parent's
 * stat to rootAndServices(); a refusal leaves as a thrown Refused. Only a root-owned directory
 * with group write reaches the account lookups, which read the system's files afresh each time and
 * keep no state between calls.
 */
#include "common/process/RootOnlyWay.h"

#include "common/process/TrustedWalk.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Refused = TrustedWalk::Refused;

// The ordinary accounts' range and the first group useradd hands out, as
// login.defs sets them (Debian's defaults otherwise).
struct AccountRanges {
    unsigned long uidMin = 1000, uidMax = 60000, gidMin = 1000;
};

// Without a readable file the defaults stand, and a key the file lacks keeps its own default.
AccountRanges accountRanges() {
    AccountRanges r;
    FILE* defs = fopen("/etc/login.defs", "re");
    if (!defs) return r;
    char line[512];
    while (fgets(line, sizeof line, defs)) {
        char key[64];
        unsigned long value;
        // Comment lines and settings without a number give fewer than two conversions and are
        // skipped; the width 63 leaves room for the terminating null.
        if (sscanf(line, " %63s %lu", key, &value) != 2) continue;
        if (strcmp(key, "UID_MIN") == 0) r.uidMin = value;
        if (strcmp(key, "UID_MAX") == 0) r.uidMax = value;
        if (strcmp(key, "GID_MIN") == 0) r.gidMin = value;
    }
    fclose(defs);
    return r;
}

// A group below GID_MIN that lists no ordinary account as a member and is
// no ordinary account's primary group (local accounts).
bool serviceGroup(gid_t gid) {
    const AccountRanges ranges = accountRanges();
    if (gid == 0 || gid >= ranges.gidMin) return false;
    auto ordinary = [&](uid_t uid) { return uid >= ranges.uidMin && uid <= ranges.uidMax; };
    struct group gr;
    struct group* found = nullptr;
    std::vector<char> buf(1 << 16);
    // A group that cannot be read is refused, like one that does not exist.
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || !found) return false;
    for (char** member = gr.gr_mem; member && *member; ++member) {
        struct passwd pw;
        struct passwd* account = nullptr;
        std::vector<char> pwBuf(16384);
        // A member that cannot be looked up counts as one of them.
        if (getpwnam_r(*member, &pw, pwBuf.data(), pwBuf.size(), &account) != 0 || !account ||
            ordinary(account->pw_uid))
            return false;
    }
    // The group's member list need not name accounts that have it as their primary group, so the
    // password file is searched for those as well.
    FILE* passwd = fopen("/etc/passwd", "re");
    if (!passwd) return false;
    bool primaryOfOrdinary = false;
    struct passwd pw;
    struct passwd* entry = nullptr;
    std::vector<char> pwBuf(16384);
    while (!primaryOfOrdinary && fgetpwent_r(passwd, &pw, pwBuf.data(), pwBuf.size(), &entry) == 0 && entry)
        primaryOfOrdinary = entry->pw_gid == gid && ordinary(entry->pw_uid);
    fclose(passwd);
    return !primaryOfOrdinary;
}

class RootWayRule : public TrustedWalk::Rule {
public:
    bool ours(uid_t owner) const override { return owner == 0; }
    bool closed(const struct stat& dir) const override { return RootOnlyWay::rootAndServices(dir); }
    void root(const UniqueFd&, bool) override {}
    std::optional<UniqueFd> missing(int, const struct stat& parentStat, const std::string&,
                                    const std::string&, const std::string& parentShown) override {
        // The parent is judged before the component is reported missing, so a gap in a directory
        // others can write to is refused.
        holds(parentStat, parentShown);
        return std::nullopt;
    }
    void directory(const struct stat& parentStat, int, const struct stat&, const std::string&,
                   const std::string&, const std::string& parentShown) override {
        holds(parentStat, parentShown);
    }
    void reached(const UniqueFd&, bool, const std::string&) override {}
    bool showTargetsFromRoot() const override { return true; }

private:
    static void holds(const struct stat& parentStat, const std::string& parentShown) {
        if (!RootOnlyWay::rootAndServices(parentStat))
            throw Refused{"'" + parentShown + "' can be changed by others than root", EPERM};
    }
};

}  // namespace

UniqueFd RootOnlyWay::open(const std::string& path) {
    RootWayRule rule;
    TrustedWalk walk(rule);
    // A relative path is taken from the root: "var/mail" becomes "/var/mail", and an empty one
    // "/".
    return walk.walk(UniqueFd(), path.starts_with('/') ? path : "/" + path, true, "");
}

bool RootOnlyWay::rootAndServices(const struct stat& st) {
    if (rootAlone(st)) return true;
    // For 2775 root:mail, 0775 & 022 leaves 020, so rootAlone() fails; 002 is clear, and the group
    // decides.
    return st.st_uid == 0 && (st.st_mode & 002) == 0 && serviceGroup(st.st_gid);
}
