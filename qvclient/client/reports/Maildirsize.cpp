#include "client/reports/Maildirsize.h"

#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "client/link/CommandPayload.h"
#include "common/process/QvFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

namespace {

// The whole file, or false when it is not a regular file that can be opened.
// The mail tree is read as root: a symlink in last place is not followed, and
// a FIFO or device would block a worker, so neither counts as a quota file.
bool slurpMaildirsize(const std::string& path, std::string& content) {
    QvFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct stat st;
    bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    char buf[4096];
    while (ok) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0)
            content.append(buf, size_t(n));
        else if (n == 0)
            break;
        else if (errno != EINTR)
            ok = false;
    }
    return ok;
}

// A customer can write any numbers into the file: the totals stop at the
// type's bounds instead of wrapping.
int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

bool readMaildirsize(const std::string& path, int64_t& bytes, int64_t& messages) {
    std::string content;
    if (!slurpMaildirsize(path, content)) return false;
    std::istringstream in(content);
    std::string line;
    // The quota definition line; an empty file has none.
    if (!std::getline(in, line)) return false;
    int64_t size = 0;
    int64_t count = 0;
    while (std::getline(in, line)) {
        // Only spaces separate; a tab stays inside its field, so such a line
        // has the wrong number of fields and is skipped.
        auto fields = StringUtil::split<std::vector<std::string>>(line, " ", true, false);
        if (fields.size() != 2) continue;
        size = saturatingAdd(size, std::stoll(fields[0]));
        count = saturatingAdd(count, std::stoll(fields[1]));
    }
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
        if (!readMaildirsize(root + "/" + contract + "/" + folder + "/maildirsize", bytes, messages))
            continue;
        report.push_back({{"contract", contract}, {"folder", folder}, {"size", bytes}, {"count", messages}});
    }
    return report;
}
