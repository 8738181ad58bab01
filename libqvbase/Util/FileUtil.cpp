#include "Util/FileUtil.h"

#include <libgen.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// dirname()/basename() may modify their argument, so each gets its own copy.
std::string dirPart(const std::string& path) {
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    return ::dirname(buf.data());
}

std::string basePart(const std::string& path) {
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    return ::basename(buf.data());
}

}  // namespace

std::string FileUtil::absName(const std::string& path, const std::string& base) {
    std::string full = path;
    if (!base.empty() && (path.empty() || path[0] != '/')) full = base + "/" + path;

    std::unique_ptr<char, decltype(&free)> dir(::realpath(dirPart(full).c_str(), nullptr), &free);
    if (!dir) throw std::runtime_error(path + ": realpath() failed: " + strerror(errno));

    std::string last = basePart(full);
    std::string result = dir.get();
    if (last == "/") return result;  // the path was the root itself
    if (result.back() != '/') result += '/';
    return result + last;
}

std::string FileUtil::realpath(const std::string& path) {
    std::unique_ptr<char, decltype(&free)> resolved(::realpath(path.c_str(), nullptr), &free);
    if (!resolved) throw std::runtime_error(strerror(errno));
    return resolved.get();
}

bool FileUtil::checkPathPrefix(const std::string& prefix, const std::string& path, std::string* out) {
    std::string rprefix = FileUtil::realpath(prefix);
    std::string rpath = FileUtil::realpath(path);
    if (rpath.compare(0, rprefix.size(), rprefix) != 0) return false;
    // Only whole components count: /home/a must not admit /home/ab.
    bool inside = rpath.size() == rprefix.size() || rprefix.back() == '/' || rpath[rprefix.size()] == '/';
    if (!inside) return false;
    if (out) *out = rpath;
    return true;
}

Date FileUtil::modified(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) throw std::runtime_error(std::string("stat() failed: ") + strerror(errno));
    return Date(long(st.st_mtime));
}

bool FileUtil::writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n == -1 && errno == EINTR) continue;
        if (n == -1) return false;
        done += size_t(n);
    }
    return true;
}
