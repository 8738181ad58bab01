#include "guards/RootStorage.h"

#include "Util/StringUtil.h"
#include "Util/UniqueFd.h"
#include "Util/Util.h"
#include "common/process/TrustedWalk.h"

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

using Refused = TrustedWalk::Refused;

Refused failure(const std::string& where) {
    return TrustedWalk::failure(where);
}

// The way to the store and what lies in it, judged for root's tool.
class StorageWalk : public TrustedWalk::Rule {
public:
    explicit StorageWalk(std::optional<uint32_t> toolsUid) : toolsUid(toolsUid) {}

    bool ours(uid_t owner) const override { return owner == 0 || (toolsUid && owner == *toolsUid); }
    // A directory on the way (or a mount's root) belongs to root or the
    // tools' account; whether others may change its entries is judged at
    // each entry.
    void root(const UniqueFd& root, bool) override { onTheWay(root.get(), "/"); }
    // The tool makes the rest, as root, where nobody else may put anything
    // first; the walk ends there.
    std::optional<UniqueFd> missing(int, const struct stat& parent, const std::string&, const std::string&,
                                    const std::string& parentShown) override {
        if (!ours(parent.st_uid) || (parent.st_mode & 022))
            throw Refused{"others than root can change '" + parentShown + "'"};
        return std::nullopt;
    }
    // Who may rename or replace the entry: the directory's owner, and anyone
    // who can write to it unless it is sticky and the entry is root's (or
    // the tools' account's).
    void directory(const struct stat& parent, int dir, const struct stat& st, const std::string& part,
                   const std::string& here, const std::string& parentShown) override {
        if (part != ".." && (!ours(parent.st_uid) ||
                             ((parent.st_mode & 022) && !((parent.st_mode & S_ISVTX) && ours(st.st_uid)))))
            throw Refused{"others than root can change '" + parentShown + "'"};
        onTheWay(dir, here);
    }
    void reached(const UniqueFd&, bool, const std::string&) override {}
    bool showTargetsFromRoot() const override { return true; }

    // Everything below the store's directory.
    void inside(int store) {
        std::vector<std::string> toWalk = {"."};
        while (!toWalk.empty()) {
            const std::string rel = std::move(toWalk.back());
            toWalk.pop_back();
            open_how how{};
            how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
            int fd = int(syscall(SYS_openat2, store, rel.c_str(), &how, sizeof how));
            if (fd < 0) throw failure(rel);
            DIR* listing = fdopendir(fd);
            if (!listing) {
                close(fd);
                throw failure(rel);
            }
            std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, closedir);
            errno = 0;
            while (struct dirent* entry = readdir(listing)) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                const std::string child = rel == "." ? name : rel + "/" + name;
                PreStart::step();
                struct stat st {};
                if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw failure(child);
                if (S_ISLNK(st.st_mode)) throw Refused{"it holds the link '" + child + "'"};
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
    void onTheWay(int fd, const std::string& shown) const {
        struct stat st {};
        if (fstat(fd, &st) != 0) throw failure(shown);
        if (!ours(st.st_uid)) throw Refused{"others than root can change '" + shown + "'"};
    }

    std::optional<uint32_t> toolsUid;
};

}  // namespace

void RootStorage::check(const std::string& path, std::optional<uint32_t> toolsUid) {
    try {
        if (!path.starts_with('/')) throw Refused{"the path is not absolute"};
        StorageWalk rule(toolsUid);
        UniqueFd store = TrustedWalk(rule).walk(UniqueFd(), path, true, "");
        if (!store.valid()) return;
        rule.storeItself(store.get(), path);
        rule.inside(store.get());
    } catch (const Refused& refused) {
        throw std::runtime_error(
            StringUtil::sprintf("Refused the storage (%s): %s", path.c_str(), refused.reason.c_str()));
    }
}

PreStartCheck RootStorage::preStartCheck(std::string path, std::optional<uint32_t> toolsUid) {
    return [path = std::move(path), toolsUid](PreStartResult&) { check(path, toolsUid); };
}

std::optional<uint32_t> RootStorage::accountUid(const std::string& account) {
    try {
        return Util::getpwnam(account).first;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
