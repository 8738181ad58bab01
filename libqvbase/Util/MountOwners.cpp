/*
 * Works out which mounts were made by an account other than root, from the kernel's mount table
 * and libmount's utab. read() loads both files and parse() turns them into a list in which madeBy
 * stays empty unless a user is found or must be assumed. The other methods search that list, move
 * a part of it to another path or fill in owners from a second table. The descriptor functions get
 * a mount id from statx, and userMountOf() looks it up in a freshly read table. Problems with the
 * tables are thrown, while entryMount() and openPlaced() report failure through their results.
 */
#include "Util/MountOwners.h"

#include "Util/StringUtil.h"
#include "Util/UniqueFd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <stdexcept>

namespace {

// The whole of a small kernel or runtime file, within maxBytes; an absent
// file is empty.
std::string readBounded(const std::string& path, bool mustExist) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from waiting on a FIFO.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        if (!mustExist && errno == ENOENT) return {};
        throw std::runtime_error("Failed to read the mount table (" + path + "): " + strerror(errno));
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw std::runtime_error("Failed to read the mount table (" + path + "): " + strerror(errno));
        if (n == 0) break;
        // Checked before appending, so the text never grows past the limit; a file of exactly
        // maxBytes is accepted.
        if (text.size() + size_t(n) > MountOwners::maxBytes)
            throw std::runtime_error("Failed to read the mount table (" + path + "): beyond " +
                                     std::to_string(MountOwners::maxBytes) + " bytes");
        text.append(buffer, size_t(n));
    }
    return text;
}

// The views point into the line and are valid only as long as its text. Runs of spaces give no
// empty fields. Splitting comes before unescaping, since a space inside a path is written as \040.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < line.size()) {
        const size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// True only if the whole text is a number that fits: "", "12x" and an overflow all fail. The value
// may have been written even then ("12x" stores 12), so use it only after true.
template <typename T>
bool number(std::string_view text, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// FUSE's "user_id=N" among the super options.
std::optional<uid_t> fuseUser(const std::string& options) {
    for (const std::string& option : StringUtil::split<std::vector<std::string>>(options, ",")) {
        if (!option.starts_with("user_id=")) continue;
        uid_t uid = 0;
        if (number(std::string_view(option).substr(8), uid)) return uid;
    }
    return std::nullopt;
}

// A failed lookup and an unknown login both give nullopt, and utabUsers() turns either into uid
// -1.
std::optional<uid_t> uidOf(const std::string& login) {
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwnam_r(login.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 && found) return pw.pw_uid;
    return std::nullopt;
}

// libmount's record of mounts made through mount(8): the account behind
// "user=<login>" by mount id, or by mount point where a line has no id.
struct UtabUsers {
    std::map<uint64_t, uid_t> byId;
    std::map<std::string, uid_t> byPoint;
};

// A later line for the same id or mount point replaces the earlier one. An ID that is not a number
// counts as absent, so that line is filed by its mount point.
UtabUsers utabUsers(std::string_view utab) {
    UtabUsers users;
    size_t at = 0;
    while (at < utab.size()) {
        const size_t end = std::min(utab.find('\n', at), utab.size());
        const std::string_view line = utab.substr(at, end - at);
        at = end + 1;
        std::optional<uint64_t> id;
        std::string point, options;
        for (std::string_view field : fields(line)) {
            if (field.starts_with("ID=")) {
                uint64_t value = 0;
                if (number(field.substr(3), value)) id = value;
            } else if (field.starts_with("TARGET=")) {
                point = MountOwners::unescape(field.substr(7));
            } else if (field.starts_with("OPTS=")) {
                options = MountOwners::unescape(field.substr(5));
            }
        }
        for (const std::string& option : StringUtil::split<std::vector<std::string>>(options, ",")) {
            if (!option.starts_with("user=")) continue;
            // A login nobody has any more still made it: -1 stands for it.
            const uid_t uid = uidOf(option.substr(5)).value_or(uid_t(-1));
            // Root's own mounts get no entry, which leaves madeBy empty in parse().
            if (uid == 0) continue;
            // A line with an id is not filed by point as well, because another mount can sit on
            // the same mount point.
            if (id)
                users.byId[*id] = uid;
            else if (!point.empty())
                users.byPoint[point] = uid;
        }
    }
    return users;
}

}  // namespace

// Decodes a backslash followed by three octal digits: \040 is 4 * 8 = 32, a space. Anything else
// stays as it is, including \400, which would be 256 and not fit a byte. The result is not scanned
// again, so \134040 becomes the four characters \040.
std::string MountOwners::unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            unsigned value = 0;
            bool octal = true;
            for (char c : digits) {
                if (c < '0' || c > '7') octal = false;
                value = value * 8 + unsigned(c - '0');
            }
            if (octal && value < 256) {
                out.push_back(char(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

MountOwners MountOwners::read(const std::string& mountinfo, const std::string& utab) {
    const std::string table = readBounded(mountinfo, true);
    // The utab may be absent; then only FUSE mounts can get an owner.
    const std::string users = readBounded(utab, false);
    return parse(table, users);
}

MountOwners MountOwners::parse(std::string_view mountinfo, std::string_view utab) {
    MountOwners table;
    const UtabUsers users = utabUsers(utab);
    size_t at = 0;
    while (at < mountinfo.size()) {
        const size_t end = std::min(mountinfo.find('\n', at), mountinfo.size());
        const std::string_view line = mountinfo.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        if (table.list.size() >= maxMounts)
            throw std::runtime_error("Failed to read the mount table: beyond " + std::to_string(maxMounts) +
                                     " mounts");
        // id parent major:minor root point options [optional...] - type source super
        const std::vector<std::string_view> f = fields(line);
        // The six fields before this index are fixed, and any number of optional fields may follow
        // up to the "-". With one optional field the dash is at 7, the type at 8, the source at 9
        // and the super options at 10.
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        const auto bad = [&] {
            return std::runtime_error("Failed to read the mount table: malformed line '" +
                                      std::string(line.substr(0, 200)) + "'");
        };
        // Type and source must follow the dash; the super options may be missing.
        if (f.size() < 7 || dash + 2 >= f.size()) throw bad();
        Mount mount;
        unsigned major = 0, minor = 0;
        const size_t colon = f[2].find(':');
        if (!number(f[0], mount.id) || !number(f[1], mount.parent) || colon == std::string_view::npos ||
            !number(f[2].substr(0, colon), major) || !number(f[2].substr(colon + 1), minor))
            throw bad();
        // Built in the same form as in entryMount(), so that the two device numbers can be
        // compared.
        mount.dev = makedev(major, minor);
        mount.root = unescape(f[3]);
        mount.point = unescape(f[4]);
        mount.type = unescape(f[dash + 1]);
        mount.source = unescape(f[dash + 2]);
        mount.superOptions = dash + 3 < f.size() ? unescape(f[dash + 3]) : std::string();
        if (mount.type == "fuse" || mount.type == "fuseblk" || mount.type.starts_with("fuse.")) {
            // user_id=1000 gives 1000 and a missing user_id gives -1. With user_id=0 madeBy stays
            // empty, and the utab below may still name a user.
            const std::optional<uid_t> user = fuseUser(mount.superOptions);
            // A FUSE mount without its user_id is taken for a user's.
            if (!user || *user != 0) mount.madeBy = user.value_or(uid_t(-1));
        }
        if (!mount.madeBy) {
            if (auto byId = users.byId.find(mount.id); byId != users.byId.end())
                mount.madeBy = byId->second;
            else if (auto byPoint = users.byPoint.find(mount.point); byPoint != users.byPoint.end())
                mount.madeBy = byPoint->second;
        }
        table.list.push_back(std::move(mount));
    }
    return table;
}

// Copies the mount `top` and those below it, with their points moved from top's point to `at`.
// With top on /mnt/a and `at` /x, /mnt/a/b becomes /x/b and top itself /x. Ids and parents stay
// unchanged.
MountOwners MountOwners::subtree(uint64_t top, const std::string& at) const {
    const Mount* root = find(top);
    if (!root)
        throw std::runtime_error("Failed to read the mount table: mount " + std::to_string(top) +
                                 " not in it");
    std::multimap<uint64_t, size_t> children;
    // A mount that is its own parent would be queued again and again as its own child.
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].id != list[i].parent) children.emplace(list[i].parent, i);
    const std::string& from = root->point;
    MountOwners out;
    std::vector<const Mount*> next{root};
    for (size_t seen = 0; !next.empty(); ++seen) {
        const Mount* mount = next.back();
        next.pop_back();
        // A tree visits each mount at most once, so more turns than mounts means that the parent
        // links run in a circle.
        if (seen > list.size())
            throw std::runtime_error("Failed to read the mount table: its mounts hold a loop");
        for (auto [it, end] = children.equal_range(mount->id); it != end; ++it)
            next.push_back(&list[it->second]);
        // The children are already queued at this point, so skipping a mount outside the path does
        // not drop those beneath it.
        if (!StringUtil::pathWithin(mount->point, from)) continue;
        const std::string rel =
            from == "/" ? (mount->point == "/" ? "" : mount->point) : mount->point.substr(from.size());
        Mount moved = *mount;
        // The two "/" cases avoid a doubled slash and an empty path: with `at` "/", the point
        // /mnt/a/b becomes /b and top itself "/".
        moved.point = at == "/" ? (rel.empty() ? "/" : rel) : at + rel;
        out.list.push_back(std::move(moved));
    }
    return out;
}

// Fills in missing owners only. Mounts are matched by point and device, not by id, because the
// same mount has a different id in another mount namespace.
void MountOwners::takeOwnersFrom(const MountOwners& other) {
    std::multimap<std::string_view, const Mount*> byPoint;
    for (const Mount& mount : other.list)
        if (mount.madeBy) byPoint.emplace(mount.point, &mount);
    for (Mount& mount : list) {
        if (mount.madeBy) continue;
        for (auto [it, end] = byPoint.equal_range(mount.point); it != end && !mount.madeBy; ++it)
            if (it->second->dev == mount.dev) mount.madeBy = it->second->madeBy;
    }
}

// The pointer leads into the list and is invalid once the table is changed, replaced or destroyed.
const MountOwners::Mount* MountOwners::find(uint64_t id) const {
    for (const Mount& mount : list)
        if (mount.id == id) return &mount;
    return nullptr;
}

std::vector<const MountOwners::Mount*> MountOwners::madeByUsersWithin(const std::string& path) const {
    std::vector<const Mount*> out;
    for (const Mount& mount : list)
        if (mount.madeBy && StringUtil::pathWithin(mount.point, path)) out.push_back(&mount);
    return out;
}

// Returns the first match in table order, which need not be the innermost mount.
const MountOwners::Mount* MountOwners::madeByUserHolding(const std::string& path) const {
    for (const Mount& mount : list)
        if (mount.madeBy && StringUtil::pathWithin(path, mount.point)) return &mount;
    return nullptr;
}

bool MountOwners::entryMount(int dirFd, const std::string& name, uint64_t& id, dev_t& dev) {
    struct statx stx {};
    // The flags keep the query passive: no symbolic link is followed, no automount is triggered
    // and a network file system need not ask its server. An empty name asks about dirFd itself.
    int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT;
    if (name.empty()) flags |= AT_EMPTY_PATH;
    if (statx(dirFd, name.c_str(), flags, STATX_MNT_ID, &stx) != 0) return false;
    // An older kernel succeeds without filling in the mount id, so the returned mask decides.
    // ENOSYS gives callers an error to report; id and dev are written only on success.
    if (!(stx.stx_mask & STATX_MNT_ID)) {
        errno = ENOSYS;
        return false;
    }
    id = stx.stx_mnt_id;
    dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    return true;
}

MountOwners::Placed MountOwners::openPlaced(int dirFd, const char* name, int extraFlags,
                                            const MadeBy& madeBy) {
    Placed placed;
    uint64_t parentId = 0, id = 0;
    dev_t parentDev = 0, dev = 0;
    if (!entryMount(dirFd, "", parentId, parentDev)) return placed;
    // The entry is opened first and then examined through its own descriptor, so the answer holds
    // for the object returned even if the name is replaced meanwhile. O_PATH gets the descriptor
    // without opening the contents.
    UniqueFd fd(openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | extraFlags));
    if (!fd.valid() || !entryMount(fd.get(), "", id, dev)) return placed;
    // Only an entry on another mount than its directory is a crossing that needs madeBy. If a
    // maker is named, the descriptor is closed and only the maker is returned; if a step fails,
    // both stay empty.
    if (id != parentId) {
        placed.maker = madeBy(id, dev);
        if (placed.maker) return placed;
    }
    placed.fd = std::move(fd);
    return placed;
}

// Opens the directory behind an O_PATH descriptor for real use. Going through "." avoids resolving
// its path again; a descriptor of something other than a directory fails.
UniqueFd MountOwners::openThrough(int pathFd, int flags) {
    return UniqueFd(openat(pathFd, ".", flags | O_DIRECTORY | O_CLOEXEC));
}

std::optional<std::string> MountOwners::userMountOf(int fd) {
    uint64_t id = 0;
    dev_t dev = 0;
    if (fd < 0 || !entryMount(fd, "", id, dev))
        throw std::runtime_error("Cannot tell the mount of a descriptor: " +
                                 std::string(strerror(fd < 0 ? EBADF : errno)));
    MountOwners table = read();
    const Mount* mount = table.find(id);
    // Mounted, or its id reused, since the table was read: once more. A
    // device that still differs is a btrfs subvolume's own.
    if (!mount || mount->dev != dev) {
        // Replacing the table invalidates the old pointer, so the mount is looked up again.
        table = read();
        mount = table.find(id);
    }
    if (!mount)
        throw std::runtime_error("Cannot tell the mount of a descriptor: mount " + std::to_string(id) +
                                 " is not in the mount table");
    if (!mount->madeBy) return std::nullopt;
    return mount->point;
}

// An unknown account, stored as uid_t(-1), appears in the text as 4294967295.
std::string MountOwners::mountedByText(uid_t uid) {
    return "a file system mounted by uid " + std::to_string(uid);
}
