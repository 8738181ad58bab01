/*
 * Resolves a path one component at a time on descriptors, so that the object checked is the object
 * entered. walk() opens each entry through MountOwners, hands missing entries and directories to
 * the Rule, and calls itself for a link's target. The link count and the mount table belong to the
 * object, so the nested calls share them and the limit of links holds for the whole walk. A
 * refusal leaves as a thrown Refused.
 */
#include "common/process/TrustedWalk.h"

#include "Util/StringUtil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace {

// Links followed in one walk, as the kernel allows.
constexpr int maxLinks = 40;

}  // namespace

TrustedWalk::Refused TrustedWalk::failure(const std::string& where) {
    // Saved first: building the text below may change errno.
    const int err = errno;
    return Refused{std::string(strerror(err)) + " at '" + (where.empty() ? "/" : where) + "'", err};
}

std::optional<uid_t> TrustedWalk::madeBy(uint64_t id, dev_t dev) {
    const MountOwners::Mount* mount = nullptr;
    try {
        if (!table) table = MountOwners::read();
        mount = table->find(id);
        // Mounted, or its id reused, since the table was read: once more. A
        // device that still differs is a btrfs subvolume's own.
        if ((!mount || mount->dev != dev) && !reread) {
            // Never cleared, so a walk reads the table at most twice; otherwise every component on
            // a btrfs subvolume would read it again.
            reread = true;
            table = MountOwners::read();
            mount = table->find(id);
        }
    } catch (const std::exception& e) {
        throw Refused{e.what(), EIO};
    }
    // Not placed: never entered.
    if (!mount) return uid_t(-1);
    return mount->madeBy;
}

UniqueFd TrustedWalk::walk(UniqueFd at, const std::string& path, bool top, const std::string& shownStart) {
    std::string shown = shownStart;
    if (path.starts_with('/')) {
        at = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        // For a link shown as "/a/l" with the target "/b", the next component is shown as "/b"
        // when cleared, else as "/a/l/b".
        if (top || rule.showTargetsFromRoot()) shown.clear();
        if (!at.valid()) throw failure("/");
        rule.root(at, top);
    }
    for (const std::string& part : StringUtil::split(path, "/")) {
        if (part.empty() || part == ".") continue;
        const std::string here = shown + "/" + part;
        const std::string parentShown = shown.empty() ? "/" : shown;
        struct stat parent {};
        if (fstat(at.get(), &parent) != 0) throw failure(parentShown);
        MountOwners::Placed placed = MountOwners::openPlaced(
            at.get(), part.c_str(), 0, [this](uint64_t id, dev_t dev) { return madeBy(id, dev); });
        if (placed.maker)
            throw Refused{"'" + here + "' is covered by " + MountOwners::mountedByText(*placed.maker),
                          EACCES};
        UniqueFd next = std::move(placed.fd);
        if (!next.valid() && errno == ENOENT) {
            std::optional<UniqueFd> instead = rule.missing(at.get(), parent, part, here, parentShown);
            if (!instead) return UniqueFd();
            next = std::move(*instead);
        }
        if (!next.valid()) throw failure(here);
        struct stat st {};
        if (fstat(next.get(), &st) != 0) throw failure(here);
        if (S_ISLNK(st.st_mode)) {
            // Who may rename or replace the link: its directory's owner and
            // anyone who can write to that directory.
            if (!rule.ours(st.st_uid) || !rule.ours(parent.st_uid) || !rule.closed(parent))
                throw Refused{"the link '" + here + "' can be changed by others than root", ELOOP};
            // The 40th link is still followed and the 41st fails, which also ends a link that
            // leads to itself.
            if (++links > maxLinks) {
                errno = ELOOP;
                throw failure(here);
            }
            char target[4096];
            // The empty name reads the link behind the descriptor, the one checked above, even if
            // its name was replaced since.
            ssize_t n = readlinkat(next.get(), "", target, sizeof(target) - 1);
            if (n <= 0) throw failure(here);
            // The nested walk owns and closes its start, so it gets a duplicate; a relative target
            // begins in the link's directory.
            UniqueFd from(fcntl(at.get(), F_DUPFD_CLOEXEC, 0));
            next = walk(std::move(from), std::string(target, size_t(n)), false, here);
            if (!next.valid()) return next;
        } else if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            throw failure(here);
        } else {
            rule.directory(parent, next.get(), st, part, here, parentShown);
        }
        at = std::move(next);
        shown = here;
        rule.reached(at, top, shown);
    }
    return at;
}
