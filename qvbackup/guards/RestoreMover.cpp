#include "guards/RestoreMover.h"

#include "Util/UniqueFd.h"
#include "guards/EntryAttributes.h"
#include "guards/RestoreStaging.h"
#include "guards/StagedEntries.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

void countLinks(int dirFd, LinkCounts& counts, int depth) {
    if (depth > 4096) return;
    for (const std::string& name : entriesOf(dirFd)) {
        struct stat st {};
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_nlink > 1) ++counts[{st.st_dev, st.st_ino}];
        if (!S_ISDIR(st.st_mode)) continue;
        UniqueFd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.valid()) countLinks(sub.get(), counts, depth + 1);
    }
}

void RestoreMover::merge(int from, int to, const std::string& shown, const Judged& judged) {
    std::string defaultAcl;
    if (!EntryAttributes(to).value(aclDefault, defaultAcl)) defaultAcl.clear();
    for (const std::string& name : entriesOf(from)) {
        const std::string here = shown.empty() ? name : shown + "/" + name;
        if (staging.moveStopRequested()) return failWith(here, "the restore was ended");
        if (RestoreStaging::moveStep) RestoreStaging::moveStep(here);
        struct stat st {};
        if (fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            fail(here);
            continue;
        }
        MountOwners::Placed there = placeIn(to, name);
        if (RestoreStaging::movePlaced) RestoreStaging::movePlaced(here);
        if (there.maker) {
            failWith(here, "it would land in " + MountOwners::mountedByText(*there.maker));
            continue;
        }
        // Looked at through what was placed: a mount made over the name
        // since is not asked.
        struct stat thereSt {};
        const bool inPlace = there.fd.valid() && fstat(there.fd.get(), &thereSt) == 0;
        if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && judged.exposed) {
            unlinkat(from, name.c_str(), 0);
            continue;
        }
        // From storage others could shape, nothing goes into a directory
        // another account had, whoever the landing's owner is.
        if (judged.othersShaped && S_ISDIR(st.st_mode) && inPlace && S_ISDIR(thereSt.st_mode) &&
            thereSt.st_uid != judged.account && thereSt.st_uid != 0) {
            failWith(here, "it would land in another account's directory");
            continue;
        }
        uid_t owner = judged.owner;
        if (judged.exposed && !ownerFor(judged, st, owner)) {
            failWith(here, "it would be root's where others write");
            continue;
        }
        if (!mayReplace(inPlace ? &thereSt : nullptr, st, judged, owner)) {
            failWith(here, "it would replace another account's entry");
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            moveDirectory(from, to, name, st, here, judged, owner, defaultAcl, std::move(there.fd),
                          inPlace ? &thereSt : nullptr);
            continue;
        }
        // Another name of it lies outside the staged tree: neither
        // moved nor changed.
        if (S_ISREG(st.st_mode) && st.st_nlink > 1 && links[{st.st_dev, st.st_ino}] < st.st_nlink) {
            failWith(here, "it has a link outside the restore");
            continue;
        }
        if (S_ISREG(st.st_mode) && judged.exposed && !clearFile(from, name, st, owner)) {
            fail(here);
            continue;
        }
        // Links, FIFOs and sockets: reached by name, as nobody else
        // reaches the staged tree.
        if (!S_ISREG(st.st_mode) && judged.exposed &&
            (!clearAttributes(EntryAttributes(from, name)) ||
             fchownat(from, name.c_str(), owner, groupFor(owner, st.st_gid), AT_SYMLINK_NOFOLLOW) != 0)) {
            fail(here);
            continue;
        }
        if (!defaultAcl.empty() && !S_ISLNK(st.st_mode) && !inherit(from, name, defaultAcl)) {
            fail(here);
            continue;
        }
        // Replaces a file or link in the way, never follows it.
        if (renameat(from, name.c_str(), to, name.c_str()) != 0) fail(here);
    }
}

MountOwners::Placed RestoreMover::placeIn(int to, const std::string& name) {
    return MountOwners::openPlaced(to, name.c_str(), 0,
                                   [this](uint64_t id, dev_t dev) { return mounts.madeBy(id, dev); });
}

bool RestoreMover::clearFile(int from, const std::string& name, const struct stat& st, uid_t owner) {
    UniqueFd file(openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return false;
    if (fchown(file.get(), owner, groupFor(owner, st.st_gid)) != 0) return false;
    if (!clearAttributes(EntryAttributes(file.get()))) return false;
    // The owner's change cleared the set-id bits of most, not of all.
    const mode_t mode = allowedMode(st);
    if (fchmod(file.get(), mode) != 0) return false;
    return true;
}

bool RestoreMover::inherit(int from, const std::string& name, const std::string& defaultAcl) {
    struct stat st {};
    UniqueFd file(openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.valid()) {
        if (fstat(file.get(), &st) != 0) return false;
        const int fd = file.get();
        return inheritAcl(EntryAttributes(fd), defaultAcl, st.st_mode, false,
                          [fd](mode_t mode) { return fchmod(fd, mode); });
    }
    // A FIFO or socket, by its name in the staged tree.
    if (fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return inheritAcl(EntryAttributes(from, name), defaultAcl, st.st_mode, false,
                      [from, &name](mode_t mode) { return fchmodat(from, name.c_str(), mode, 0); });
}

const std::vector<gid_t>& RestoreMover::groupsOf(uid_t uid) {
    auto known = groups.find(uid);
    if (known == groups.end()) {
        std::vector<gid_t> list;
        std::vector<char> buffer(16384);
        struct passwd pw {};
        struct passwd* found = nullptr;
        gid_t primary = uid == 0 ? 0 : gid_t(-1);
        if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
            primary = pw.pw_gid;
            int count = 64;
            list.resize(size_t(count));
            if (getgrouplist(pw.pw_name, pw.pw_gid, list.data(), &count) < 0) {
                list.resize(size_t(count));
                getgrouplist(pw.pw_name, pw.pw_gid, list.data(), &count);
            }
            list.resize(size_t(std::max(count, 0)));
        }
        list.insert(list.begin(), primary);
        known = groups.emplace(uid, std::move(list)).first;
    }
    return known->second;
}

gid_t RestoreMover::groupFor(uid_t uid, gid_t gid) {
    // An owner nobody knows gets the landing directory's group.
    const std::vector<gid_t>& own = groupsOf(uid);
    if (own.front() != gid_t(-1) && std::find(own.begin(), own.end(), gid) != own.end()) return gid;
    return own.front();
}

bool RestoreMover::couldWrite(uid_t uid, const struct stat& dir) {
    const std::vector<gid_t>& own = groupsOf(uid);
    // An account that does not exist made nothing.
    if (uid != 0 && own.front() == gid_t(-1)) return false;
    if (uid == dir.st_uid) return true;
    if (dir.st_mode & S_IWOTH) return true;
    return (dir.st_mode & S_IWGRP) && std::find(own.begin(), own.end(), dir.st_gid) != own.end();
}

bool RestoreMover::mayReplace(const struct stat* there, const struct stat& st, const Judged& judged,
                              uid_t owner) {
    if (!judged.exposed || !(judged.landing.st_mode & S_ISVTX)) return true;
    if (!there) return true;
    // A directory is merged into, not replaced.
    if (S_ISDIR(there->st_mode) && S_ISDIR(st.st_mode)) return true;
    return there->st_uid == owner || owner == judged.landing.st_uid;
}

bool RestoreMover::ownerFor(const Judged& judged, const struct stat& st, uid_t& owner) {
    owner = judged.owner;
    // From storage others could shape, an entry of root's would be trusted
    // as root's own by every later job (a file of holes read whole by root's
    // backups): it lands as the target's owner, who is not root, or not at
    // all.
    if (judged.othersShaped) return owner != 0;
    if (!(judged.landing.st_mode & S_ISVTX)) return true;
    // In a sticky directory each entry is its maker's: one named in root's
    // own archive as made by an account that could write there keeps its
    // owner. The owners an archive others could shape names count for
    // nothing.
    if (!judged.othersShaped &&
        (st.st_uid == judged.owner || (st.st_uid != 0 && couldWrite(st.st_uid, judged.landing)))) {
        owner = st.st_uid;
        return true;
    }
    // The rest is the landing owner's, where that is not root: root's entry
    // in a directory others write would pass the kernel's checks for root.
    return judged.owner != 0;
}

void RestoreMover::moveDirectory(int from, int to, const std::string& name, const struct stat& st,
                                 const std::string& here, const Judged& judged, uid_t owner,
                                 const std::string& defaultAcl, UniqueFd there, const struct stat* thereSt) {
    if (thereSt && !S_ISDIR(thereSt->st_mode)) {
        unlinkat(to, name.c_str(), 0);
        there.reset();
    }
    bool made = false;
    if (!there.valid()) {
        made = mkdirat(to, name.c_str(), 0700) == 0;
        if (!made && errno != EEXIST) return fail(here);
        // Placed again: it may be a mount point now.
        MountOwners::Placed again = placeIn(to, name);
        if (again.maker)
            return failWith(here, "it would land in " + MountOwners::mountedByText(*again.maker));
        there = std::move(again.fd);
    }
    if (!there.valid()) return fail(here);
    // Entered through what was placed, never by its name again.
    UniqueFd sub = MountOwners::openThrough(there.get(), O_RDONLY);
    UniqueFd staged(openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid() || !staged.valid()) return fail(here);
    // The staging directory itself, renamed into the way by the owner of
    // the directory that holds it: merging into it would hand it over.
    struct stat before {};
    if (fstat(sub.get(), &before) != 0) return fail(here);
    if (sameFile(before, stagingSt) || sameFile(before, toolSt)) {
        errno = EBUSY;
        return fail(here);
    }
    // What storage others could shape brings goes into no directory that
    // another account than the target's owner had: it would be that
    // account's there.
    if (judged.othersShaped && !made && before.st_uid != judged.account)
        return failWith(here, "it would land in another account's directory");
    // What lands below is judged by the directory as it was: one that
    // another account owned or could write stays theirs to change.
    const bool othersHad = !made && othersWrite(before);
    // The directory's own owner and mode, as the tool restored them, before
    // anything lands in it. A directory that was there already keeps its
    // own unless the restore holds it; one the tool made on the way to an
    // entry is made as the tool would have made it in place.
    const bool onTheWay = made && staging.madeOnTheWay(st);
    const bool apply = made || staging.holds(here, st);
    if (apply) {
        struct stat want = st;
        mode_t mode = st.st_mode & 07777;
        if (onTheWay) {
            want.st_uid = judged.landing.st_uid;
            want.st_gid = judged.landing.st_gid;
            mode = 0755;
        } else if (othersHad) {
            // Never handed to root, nor to anyone else, where another
            // account had it.
            want.st_uid = before.st_uid;
            want.st_gid = before.st_gid;
        } else if (judged.exposed) {
            // Where others write, what lands is what could have been made
            // there (ownerFor).
            want.st_uid = owner;
            want.st_gid = groupFor(owner, st.st_gid);
        }
        if (judged.exposed || othersHad) mode &= 01777;
        if (fchown(sub.get(), want.st_uid, want.st_gid) != 0 || fchmod(sub.get(), mode) != 0)
            return fail(here);
        if (!onTheWay && !copyAttributes(staged.get(), sub.get(), judged.exposed)) return fail(here);
        const int fd = sub.get();
        if (made && !inheritAcl(EntryAttributes(fd), defaultAcl, S_IFDIR | mode, true,
                                [fd](mode_t m) { return fchmod(fd, m); }))
            return fail(here);
    }
    Judged inner;
    struct stat after {};
    if (fstat(sub.get(), &after) != 0) return fail(here);
    // A directory the restore made is judged as the place it was made
    // in; one that was there as it was.
    inner.exposed =
        judged.childWay || othersWrite(after) || othersHad || (made && judged.exposed) || judged.othersShaped;
    inner.othersShaped = judged.othersShaped;
    inner.account = judged.account;
    inner.childWay = judged.childWay || othersMove(after) || (!made && othersMove(before));
    // Its owner as it stands now: as it was, or as the rules above made it;
    // one the tool made on the way stands for the place it was made in.
    inner.landing = onTheWay ? judged.landing : after;
    inner.owner = onTheWay ? judged.owner : after.st_uid;
    merge(staged.get(), sub.get(), here, inner);
    if (apply && !onTheWay) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(sub.get(), times);
    }
    unlinkat(from, name.c_str(), AT_REMOVEDIR);
}

void RestoreStaging::moveIntoPlace() {
    auto failed = [](const std::string& why) {
        return std::runtime_error("Failed to move the restored files into place: " + why);
    };
    struct stat st {};
    struct stat toolSt {};
    struct stat there {};
    if (fstat(stagingFd.get(), &st) != 0 || fstat(toolDirFd.get(), &toolSt) != 0)
        throw failed(strerror(errno));
    // Nothing moves out of a directory that someone else could have reached.
    char acl[1];
    const bool aclFree =
        fgetxattr(stagingFd.get(), aclAccess, acl, 0) < 0 && (errno == ENODATA || errno == ENOTSUP);
    if (st.st_uid != 0 || (st.st_mode & 07777) != 0700 || !aclFree ||
        fstatat(stagingFd.get(), toolDirName, &there, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(there, toolSt))
        throw failed("the restore directory " + stagingPath + " is no longer root's alone");
    struct stat landing {};
    if (fstat(targetFd.get(), &landing) != 0) throw failed(strerror(errno));
    Judged top;
    const bool wayExposed = wayOthersChange(targetFd.get());
    top.othersShaped = othersShaped;
    top.exposed = othersShaped || wayExposed || othersWrite(landing);
    top.childWay = wayExposed || othersMove(landing);
    top.landing = landing;
    top.owner = landing.st_uid;
    top.account = landing.st_uid;
    // A requested path the tool did not bring: the restore did not happen.
    if (!wholeArchive) {
        const std::string missing = firstMissingPath(toolDirFd.get(), paths, true);
        if (!missing.empty()) throw std::runtime_error(notInArchiveText(missing));
    }
    RestoreMover mover(*this, st, toolSt);
    countLinks(toolDirFd.get(), mover.links, 0);
    mover.merge(toolDirFd.get(), targetFd.get(), "", top);
    if (!mover.firstFailure.empty()) throw failed(mover.firstFailure);
}
