/*
 * Decides whether an account name belongs to an ordinary customer of the host. caJudge holds the
 * decision: the name's characters are checked, then the account is looked up, and the uid found is
 * compared with the range from login.defs. judge returns the kind alone, reason applies mustExist
 * to it, and refusal adds the name and logs the result.
 */
#include "client/commands/CustomerAccount.h"

#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/UniqueFd.h"
#include "common/host/AccountLookup.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// login.defs is a few KiB; more is not read.
constexpr size_t kMaxLoginDefs = 1 << 20;

// Shared by the lookups of all threads, hence atomic.
std::atomic<size_t> caLookupSize{AccountLookup::initialSize()};

// Base 0 lets the prefix choose the radix: "1000", "01750" and "0x3E8" all give 1000. A leading
// "-" is refused because strtoull would wrap it into a large positive number. The limit leaves out
// 0xFFFFFFFF, which is uid_t(-1), the "no id" value. On failure out stays untouched.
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
        // Parsing waits for the whole text, so a read error midway yields the defaults and never
        // half a range.
        text.append(buf, size_t(n));
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key >> value) || key[0] == '#') continue;
        uid_t v = 0;
        // A later valid line overrides an earlier one; a malformed value changes nothing.
        if (key == "UID_MIN" && caNumber(value, v)) range.min = v;
        if (key == "UID_MAX" && caNumber(value, v)) range.max = v;
    }
    return range;
}

bool CustomerAccount::validName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name[0] == '-') return false;
    // Unsigned, so that bytes from 0x80 up pass; as negative chars they would be refused.
    for (const unsigned char c : name)
        if (c < 0x80 && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') &&
            c != '.' && c != '_' && c != '-' && c != '@')
            return false;
    return true;
}

bool CustomerAccount::inRange(uid_t uid, const Range& range) {
    // Tested apart from the range, since a UID_MIN of 0 would otherwise admit root.
    return uid != 0 && uid >= range.min && uid <= range.max;
}

namespace {

// The kind of name and, unless a customer, why.
CustomerAccount::Kind caJudge(const std::string& name, std::string& why) {
    using Kind = CustomerAccount::Kind;
    // Must precede the lookup: c_str() would cut a name at an embedded NUL and look up another
    // account.
    if (!CustomerAccount::validName(name)) {
        why = "not one plain path component";
        return Kind::Refused;
    }
    bool found = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int errnoAfter = 0;
    // A failed lookup tells nothing: the name may well be root's.
    if (const int err = AccountLookup::user(caLookupSize, name.c_str(), &found, &uid, &gid, &errnoAfter)) {
        why = std::string("account lookup failed: ") + strerror(err);
        return Kind::Refused;
    }
    if (!found) {
        why = "no such account";
        return Kind::Unknown;
    }
    const CustomerAccount::Range range = CustomerAccount::hostRange();
    if (CustomerAccount::inRange(uid, range)) return Kind::Customer;
    why = uid == 0 ? std::string("uid 0")
                   : StringUtil::sprintf("uid %u is outside UID_MIN-UID_MAX (%u-%u)", unsigned(uid),
                                         unsigned(range.min), unsigned(range.max));
    return Kind::Refused;
}

}  // namespace

CustomerAccount::Kind CustomerAccount::judge(const std::string& name) {
    std::string why;
    return caJudge(name, why);
}

std::string CustomerAccount::reason(const std::string& name, bool mustExist) {
    std::string why;
    const Kind kind = caJudge(name, why);
    // An unknown name still has its why set, so it is dropped here when the account need not
    // exist.
    if (kind == Kind::Customer || (kind == Kind::Unknown && !mustExist)) return std::string();
    return why;
}

std::string CustomerAccount::refusal(const std::string& name, bool mustExist) {
    const std::string why = reason(name, mustExist);
    if (why.empty()) return why;
    // A refused name may hold line breaks or control bytes, which must not reach the log raw.
    std::string text = StringUtil::sprintf("'%s' is not a customer account: %s",
                                           StringUtil::hexEscapeNonPrintable(name).c_str(), why.c_str());
    QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Refused request: %s", text.c_str());
    return text;
}
