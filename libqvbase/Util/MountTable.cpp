/*
 * Mount lines from /proc are turned into a list, and a descriptor is matched to one of its entries
 * by mount id. userMountOf() joins the parts: it takes the id from fdinfo, reads a new table
 * through current(), looks the id up and lets userMounted() judge the owner that fuseOwner()
 * finds. No table is kept between calls, so a caller who needs several answers from one state
 * should hold the object that current() returns.
 */
#include "Util/MountTable.h"

#include "Util/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace {

constexpr size_t maxTable = size_t(16) << 20;

// Reads a /proc file whole, up to limit bytes; false past it or on error.
bool readProc(const std::string& path, size_t limit, std::string& out) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        // Checked before the append, so out never grows past limit; a file of exactly limit bytes
        // is still accepted.
        if (out.size() + size_t(n) > limit) return false;
        out.append(buf, size_t(n));
    }
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            // The first digit ends at 3 so that the value fits one byte: \040 gives 0 * 64 + 4 * 8
            // + 0 = 32, a space. A backslash without three such digits after it is kept as it
            // stands.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(char((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace

MountTable MountTable::current() {
    std::string text;
    if (!readProc("/proc/thread-self/mountinfo", maxTable, text))
        throw std::runtime_error("Cannot read the mount table: " + std::string(std::strerror(errno)));
    return parse(text);
}

MountTable MountTable::parse(const std::string& text) {
    MountTable table;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        // The number of optional fields varies, so the separator is searched for after the six
        // fixed ones. With a single "shared:1" the dash is at 7, the type at 8 and the super
        // options at 10.
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (f.size() < 5 || dash + 1 >= f.size()) continue;
        Mount m;
        try {
            size_t used = 0;
            m.id = std::stoi(f[0], &used);
            // stoi stops quietly at the first character that is no digit; comparing the length
            // refuses an id such as "12x".
            if (used != f[0].size()) continue;
        } catch (const std::exception&) {
            continue;
        }
        m.mountPoint = unescape(f[4]);
        m.fsType = f[dash + 1];
        if (dash + 3 < f.size()) m.superOptions = f[dash + 3];
        table._mounts.push_back(std::move(m));
    }
    return table;
}

std::optional<int> MountTable::mountIdOf(int fd) {
    std::string text;
    if (fd < 0 || !readProc("/proc/thread-self/fdinfo/" + std::to_string(fd), 65536, text))
        return std::nullopt;
    // The newline ties the label to the start of a line; it and "mnt_id:" are the 8 characters
    // skipped below.
    const size_t at = text.find("\nmnt_id:");
    if (at == std::string::npos) return std::nullopt;
    try {
        return std::stoi(text.substr(at + 8));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<uid_t> MountTable::fuseOwner(const Mount& mount) {
    const std::string& t = mount.fsType;
    // The dot matters: "fuse.sshfs" passes, "fusectl" does not.
    if (t != "fuse" && t != "fuseblk" && t.compare(0, 5, "fuse.") != 0) return std::nullopt;
    std::istringstream options(mount.superOptions);
    for (std::string option; std::getline(options, option, ',');) {
        if (option.compare(0, 8, "user_id=") != 0) continue;
        // Digits only (no sign, no blank), at most what a uid holds; an
        // owner that cannot be read is not taken for root.
        const std::string digits = option.substr(8);
        // Ten digits hold the largest uid and cannot overflow stoull; 4294967296 still fits them
        // and is caught by the range check.
        if (digits.empty() || digits.size() > 10 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return uid_t(-1);
        const unsigned long long uid = std::stoull(digits);
        return uid <= 0xffffffffULL ? uid_t(uid) : uid_t(-1);
    }
    // Without a user_id the owner is unknown, and userMounted() then counts the mount as a user's.
    return uid_t(-1);
}

bool MountTable::userMounted(const Mount& mount) {
    const auto owner = fuseOwner(mount);
    return owner && *owner != 0;
}

const MountTable::Mount* MountTable::find(int id) const {
    for (const Mount& m : _mounts)
        if (m.id == id) return &m;
    return nullptr;
}

std::optional<std::string> MountTable::userMountOf(int fd) {
    const auto id = mountIdOf(fd);
    if (!id) throw std::runtime_error("Cannot tell the mount of a descriptor");
    const MountTable table = current();
    const Mount* m = table.find(*id);
    if (!m || !userMounted(*m)) return std::nullopt;
    return m->mountPoint;
}
