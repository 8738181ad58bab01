#include "client/commands/CustomerAccount.h"

#include "Util/UniqueFd.h"
#include "common/host/AccountLookup.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace {

// login.defs is a few KiB; more is not read.
constexpr size_t kMaxLoginDefs = 1 << 20;

std::atomic<size_t> caLookupSize{AccountLookup::initialSize()};

bool caNumber(const std::string& text, uid_t& out) {
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFEull) return false;
    out = uid_t(v);
    return true;
}

}  // namespace

CustomerAccount::Range CustomerAccount::hostRange(const std::string& loginDefs) {
    Range range;
    const UniqueFd fd(::open(loginDefs.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return range;
    std::string text;
    char buf[8192];
    for (ssize_t n; text.size() < kMaxLoginDefs && (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return range;
        }
        text.append(buf, size_t(n));
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key >> value) || key[0] == '#') continue;
        uid_t v = 0;
        if (key == "UID_MIN" && caNumber(value, v)) range.min = v;
        if (key == "UID_MAX" && caNumber(value, v)) range.max = v;
    }
    return range;
}

bool CustomerAccount::validName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name[0] == '-') return false;
    for (const unsigned char c : name)
        if (c <= ' ' || c == 0x7F || c == '/') return false;
    return true;
}

bool CustomerAccount::inRange(uid_t uid, const Range& range) {
    return uid != 0 && uid >= range.min && uid <= range.max;
}

CustomerAccount::Kind CustomerAccount::judge(const std::string& name) {
    if (!validName(name)) return Kind::Refused;
    bool found = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int errnoAfter = 0;
    // A failed lookup tells nothing: the name may well be root's.
    if (AccountLookup::user(caLookupSize, name.c_str(), &found, &uid, &gid, &errnoAfter) != 0)
        return Kind::Refused;
    if (!found) return Kind::Unknown;
    return inRange(uid) ? Kind::Customer : Kind::Refused;
}
