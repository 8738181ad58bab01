/*
 * Decides whether a storage path can be used by a root process: it throws unless root, or one
 * optional further account, controls the way to the store and what the store holds. The way is
 * walked one component at a time by descriptor, following links by hand so that each link and the
 * directory holding it are judged too. Then the store's own directory is checked, and last the
 * tree below it. A store that doesn't exist yet passes once the directory where it would be made
 * has passed. The check can run at once or be wrapped as a pre-start step.
 */
#include "RootStorage.h"

#include "Util/StringUtil.h"
#include "Util/UniqueFd.h"
#include "Util/Util.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Links followed in one walk, as the kernel allows.
constexpr int maxLinks = 40;

// Not derived from std::exception, so it has to be caught by its own type; check() turns it into
// the std::runtime_error that callers see.
struct Refused {
    std::string reason;
};

// Good for one walk: the count of links followed is never reset.
class StorageWalk {
public:
    explicit StorageWalk(std::optional<uint32_t> toolsUid) : toolsUid(toolsUid) {}

    // The store's directory, or an invalid descriptor when a component is
    // missing (its parent checked for what the tool will make there).
    UniqueFd way(UniqueFd at, const std::string& path, const std::string& shownStart) {
        // Text for messages alone; the walk itself goes by descriptors. Empty stands for "/", so
        // the first part "srv" is shown as "/srv".
        std::string shown = shownStart;
        if (path.starts_with('/')) {
            at = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            shown.clear();
            if (!at.valid()) throw failure("/");
            directory(at.get(), "/");
        }
        for (const std::string& part : StringUtil::split(path, "/")) {
            if (part.empty() || part == ".") continue;
            const std::string here = shown + "/" + part;
            const std::string parentShown = shown.empty() ? "/" : shown;
            struct stat parent {};
            if (fstat(at.get(), &parent) != 0) throw failure(parentShown);
            // O_PATH with O_NOFOLLOW opens a link itself, not its target, so the checks and the
            // readlinkat below concern the same object even if the name is changed meanwhile.
            UniqueFd next(openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid() && errno == ENOENT) {
                // The tool makes the rest, as root, where nobody else may
                // put anything first.
                if (!ours(parent.st_uid) || (parent.st_mode & 022))
                    throw Refused{"others than root can change '" + parentShown + "'"};
                return UniqueFd();
            }
            if (!next.valid()) throw failure(here);
            struct stat st {};
            if (fstat(next.get(), &st) != 0) throw failure(here);
            // Who may rename or replace the entry: the directory's owner, and
            // anyone who can write to it unless it is sticky and the entry
            // is root's (or the tools' account's).
            if (S_ISLNK(st.st_mode)) {
                // Stricter than for a directory: a sticky parent that others can write to is
                // refused as well.
                if (!ours(st.st_uid) || !ours(parent.st_uid) || (parent.st_mode & 022))
                    throw Refused{"the link '" + here + "' can be changed by others than root"};
                if (++links > maxLinks) {
                    errno = ELOOP;
                    throw failure(here);
                }
                char target[4096];
                ssize_t n = readlinkat(next.get(), "", target, sizeof(target) - 1);
                if (n <= 0) throw failure(here);
                // way() takes ownership of its descriptor, hence the duplicate. A relative target
                // starts in the directory that holds the link; an absolute one drops this
                // descriptor and begins at "/".
                UniqueFd from(fcntl(at.get(), F_DUPFD_CLOEXEC, 0));
                next = way(std::move(from), std::string(target, size_t(n)), here);
                // The link's target is missing; the nested call has already judged the directory
                // where it would be made.
                if (!next.valid()) return next;
            } else if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                throw failure(here);
            } else {
                // With a root-owned parent of mode 1777, an entry of root's passes and one of
                // another account is refused; with mode 0777 both are refused. ".." is no entry
                // that can be renamed, so just the owner of the directory it leads to is checked.
                if (part != ".." &&
                    (!ours(parent.st_uid) ||
                     ((parent.st_mode & 022) && !((parent.st_mode & S_ISVTX) && ours(st.st_uid)))))
                    throw Refused{"others than root can change '" + parentShown + "'"};
                directory(next.get(), here);
            }
            at = std::move(next);
            shown = here;
        }
        return at;
    }

    // Everything below the store's directory.
    void inside(int store) {
        // Paths relative to the store, still to be listed. A stack instead of recursion, so a deep
        // tree holds one listing open at a time.
        std::vector<std::string> toWalk = {"."};
        while (!toWalk.empty()) {
            const std::string rel = std::move(toWalk.back());
            toWalk.pop_back();
            open_how how{};
            how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            // A subdirectory exchanged for a link after it was queued makes the open fail instead
            // of leading out of the store. A kernel without openat2 ends in a refusal too.
            how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
            int fd = int(syscall(SYS_openat2, store, rel.c_str(), &how, sizeof how));
            if (fd < 0) throw failure(rel);
            DIR* listing = fdopendir(fd);
            if (!listing) {
                close(fd);
                throw failure(rel);
            }
            // The listing owns fd from here on; fd stays usable for fstatat until the listing is
            // closed.
            std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, closedir);
            // readdir returns null both at the end and on an error, and errno alone tells them
            // apart, so it is cleared here and again after each entry.
            errno = 0;
            while (struct dirent* entry = readdir(listing)) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                const std::string child = rel == "." ? name : rel + "/" + name;
                struct stat st {};
                if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw failure(child);
                if (S_ISLNK(st.st_mode)) throw Refused{"it holds the link '" + child + "'"};
                // Mode 0644 passes; 0664 is refused, since 0664 & 022 leaves 020. A directory is
                // judged here before it is queued.
                if (!ours(st.st_uid) || (st.st_mode & 022))
                    throw Refused{"it holds '" + child + "', which others than root can change"};
                if (S_ISDIR(st.st_mode))
                    toWalk.push_back(child);
                else if (!S_ISREG(st.st_mode))
                    throw Refused{"it holds '" + child + "', which is neither a file nor a directory"};
                errno = 0;
            }
            if (errno != 0) throw failure(rel);
        }
    }

    // The store's own directory: nobody else adds entries to it.
    void storeItself(int fd, const std::string& shown) {
        struct stat st {};
        if (fstat(fd, &st) != 0) throw failure(shown);
        if (!ours(st.st_uid) || (st.st_mode & 022))
            throw Refused{"others than root can change '" + shown + "'"};
    }

private:
    // Without a tools' account, root is the sole owner accepted.
    bool ours(uid_t owner) const { return owner == 0 || (toolsUid && owner == *toolsUid); }
    // A directory on the way (or a mount's root) belongs to root or the
    // tools' account; whether others may change its entries is judged at
    // each entry.
    void directory(int fd, const std::string& shown) {
        struct stat st {};
        if (fstat(fd, &st) != 0) throw failure(shown);
        if (!ours(st.st_uid)) throw Refused{"others than root can change '" + shown + "'"};
    }
    // Reads errno, so it must be called before anything else can change it; where no system call
    // failed, the caller sets errno first.
    static Refused failure(const std::string& where) {
        return Refused{std::string(strerror(errno)) + " at '" + (where.empty() ? "/" : where) + "'"};
    }

    std::optional<uint32_t> toolsUid;
    // Shared by the nested way() calls, so links that point at each other end the walk at the
    // 41st.
    int links = 0;
};

}  // namespace

void RootStorage::check(const std::string& path, std::optional<uint32_t> toolsUid) {
    try {
        if (!path.starts_with('/')) throw Refused{"the path is not absolute"};
        StorageWalk walk(toolsUid);
        UniqueFd store = walk.way(UniqueFd(), path, "");
        if (!store.valid()) return;
        // inside() judges entries but not the directory it starts from, so this has to come first.
        walk.storeItself(store.get(), path);
        walk.inside(store.get());
    } catch (const Refused& refused) {
        throw std::runtime_error(
            StringUtil::sprintf("Refused the storage (%s): %s", path.c_str(), refused.reason.c_str()));
    }
}

// Nothing is checked until the returned function is called. It holds its own path, and a refusal
// leaves it as an exception.
PreStartCheck RootStorage::preStartCheck(std::string path, std::optional<uint32_t> toolsUid) {
    return [path = std::move(path), toolsUid](PreStartResult&) { check(path, toolsUid); };
}

std::optional<uint32_t> RootStorage::accountUid(const std::string& account) {
    try {
        return Util::getpwnam(account).first;
    } catch (const std::exception&) {
        // An empty result, handed on to check(), narrows the accepted owners to root.
        return std::nullopt;
    }
}
