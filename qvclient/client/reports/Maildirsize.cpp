#include "client/reports/Maildirsize.h"

#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/UniqueFd.h"
#include "client/link/CommandPayload.h"
#include "common/process/CustomerFile.h"
#include "common/process/RootOnlyWay.h"
#include "common/process/TrustedDir.h"
#include "common/process/TrustedWalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

// A customer can write any numbers into the file: the totals stop at the
// type's bounds instead of wrapping.
int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

bool readMaildirsize(const std::string& path, int64_t& bytes, int64_t& messages) {
    return readMaildirsizeAt(AT_FDCWD, path, path, bytes, messages);
}

bool readMaildirsizeAt(int dirFd, const std::string& name, const std::string& path, int64_t& bytes,
                       int64_t& messages) {
    // The mail tree is read as root and its files are the customers': only
    // a regular file that is no link, never a FIFO or device that would
    // block a worker, and none larger than the bound (a sparse file of a
    // gigabyte holds almost nothing on disk).
    UniqueFd fd(CustomerFile::open(dirFd, name, O_RDONLY, 0, kMaxMaildirsize));
    if (!fd.valid()) {
        if (errno == EFBIG)
            QV_LOG(Log::WARNING, Log::Category::Default,
                   "mailquota.request: %s is larger than %lld bytes, left out", path.c_str(),
                   static_cast<long long>(kMaxMaildirsize));
        return false;
    }
    bool quotaLine = true;  // the first line, the quota definition, is skipped
    int64_t size = 0;
    int64_t count = 0;
    auto usageLine = [&](const std::string& line) {
        if (quotaLine) {
            quotaLine = false;
            return;
        }
        // Only spaces separate; a tab stays inside its field, so such a line
        // has the wrong number of fields and is skipped.
        auto fields = StringUtil::split<std::vector<std::string>>(line, " ", true, false);
        if (fields.size() != 2) return;
        size = saturatingAdd(size, std::stoll(fields[0]));
        count = saturatingAdd(count, std::stoll(fields[1]));
    };
    // Parsed while read: what is held is one chunk and one line.
    std::string pending;
    char buf[4096];
    off_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        total += n;
        if (total > kMaxMaildirsize) {
            // It grew past the bound while being read.
            QV_LOG(Log::WARNING, Log::Category::Default,
                   "mailquota.request: %s is larger than %lld bytes, left out", path.c_str(),
                   static_cast<long long>(kMaxMaildirsize));
            return false;
        }
        pending.append(buf, size_t(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            usageLine(pending.substr(start, nl - start));
        pending.erase(0, start);
    }
    // A last line without a newline counts; an empty file has no lines.
    if (!pending.empty()) usageLine(pending);
    if (quotaLine) return false;
    bytes = size;
    messages = count;
    return true;
}

bool isSinglePathComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

nlohmann::json collectMailQuota(const nlohmann::json& payload, const std::string& root) {
    if (!payload.is_array())
        QV_LOG(Log::WARNING, Log::Category::Default, "mailquota.request without array payload");
    auto report = nlohmann::json::array();
    if (payload.is_null()) return report;
    // The contract and folder directories are the customers': each is
    // reached from its parent's descriptor and never through a link, so no
    // account can point the agent at another's usage or at root's files.
    UniqueFd base;
    try {
        base = std::move(TrustedDir::open(root, "mailquota.request").fd);
    } catch (const TrustedDir::Error& e) {
        QV_LOG(Log::WARNING, Log::Category::Default, "%s", e.what());
    }
    // A link there leads on only where root alone can change it and the
    // whole way to where it leads (a contract moved to another disk); the
    // entry of any other link is left out with a line that says why.
    auto below = [](int dir, const std::string& name, const std::string& shown) {
        if (dir == -1) return UniqueFd();
        UniqueFd at(openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!at.valid() || fstat(at.get(), &st) != 0 || S_ISDIR(st.st_mode)) return at;
        if (!S_ISLNK(st.st_mode)) return UniqueFd();
        try {
            UniqueFd to = RootOnlyWay::open(shown);
            if (to.valid() && fstat(to.get(), &st) == 0 && S_ISDIR(st.st_mode)) return to;
        } catch (const TrustedWalk::Refused& e) {
            QV_LOG(Log::WARNING, Log::Category::Default, "mailquota.request: %s left out: %s",
                   Log::value(shown).c_str(), Log::value(e.reason).c_str());
        }
        return UniqueFd();
    };
    // An object is taken as the list of its values; a scalar is its own only
    // entry and fails below as not being an object.
    for (const auto& entry : payload) {
        const auto& contract = requiredString(entry, "contract");
        const auto& folder = requiredString(entry, "folder");
        if (!isSinglePathComponent(contract) || !isSinglePathComponent(folder)) {
            QV_LOG(Log::ERR, Log::Category::Default, "mailquota.request: refusing contract '%s' folder '%s'",
                   contract.c_str(), folder.c_str());
            continue;
        }
        int64_t bytes = 0;
        int64_t messages = 0;
        const std::string path = root + "/" + contract + "/" + folder + "/maildirsize";
        // The customer's mail writes this file: one line that does not read
        // costs that folder's value, never the others'.
        try {
            const UniqueFd contractDir = below(base.get(), contract, root + "/" + contract);
            const UniqueFd folderDir = below(contractDir.get(), folder, root + "/" + contract + "/" + folder);
            if (!folderDir.valid() ||
                !readMaildirsizeAt(folderDir.get(), "maildirsize", path, bytes, messages))
                continue;
        } catch (const std::logic_error& e) {
            QV_LOG(Log::WARNING, Log::Category::Default,
                   "mailquota.request: %s holds a line that cannot be read (%s), left out", path.c_str(),
                   e.what());
            continue;
        }
        // Deletions are negative lines; a total below zero is no usage.
        if (bytes < 0 || messages < 0) {
            QV_LOG(Log::WARNING, Log::Category::Default,
                   "mailquota.request: %s sums to a negative usage (%lld bytes, %lld messages), counted as 0",
                   path.c_str(), static_cast<long long>(bytes), static_cast<long long>(messages));
            bytes = std::max<int64_t>(bytes, 0);
            messages = std::max<int64_t>(messages, 0);
        }
        report.push_back({{"contract", contract}, {"folder", folder}, {"size", bytes}, {"count", messages}});
    }
    return report;
}
