/*
 * Answers requests for static content, either from files on disk or from values stored in a CDB
 * file. Both handlers turn the URI variables into a name, refuse unsuitable names, and then look
 * the content up beneath a directory descriptor or by key. Files, including those that override a
 * CDB value, end in serveOpenFile, which checks the opened descriptor and sends it; CDB values
 * follow the same steps of tag, 304 check and cache headers within cdbHandler. Failures that are
 * not thrown become error pages through answerError. Each path answers once and returns at once,
 * which is why the helpers are called in return statements.
 */
#include "Http/HttpHandlers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <stdexcept>

#include "Http/HttpError.h"
#include "Http/HttpRequest.h"
#include "Http/HttpResponse.h"
#include "Util/CdbCache.h"
#include "Util/Date.h"
#include "Util/FileUtil.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/UniqueFd.h"

namespace {

void answerError(HttpRequest& request, Http::Status status) {
    request.answer(HttpError(request, status, "", json()));
}

// The three parts are modification time, name length and content size, so a change in one of them
// normally changes the tag. Each cast keeps the low 32 bits: sizes 5 and 4294967301 give the same
// last part. The quotes belong to the tag and are needed for the comparison in notModified.
std::string entityTag(time_t mtime, size_t nameLength, size_t size) {
    return "\"" + StringUtil::hexString(static_cast<uint32_t>(mtime), false, false) + "-" +
           StringUtil::hexString(static_cast<uint32_t>(nameLength), false, false) + "-" +
           StringUtil::hexString(static_cast<uint32_t>(size), false, false) + "\"";
}

// The extension after the last ".", lower case; empty without one.
std::string extensionOf(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    // "a.tar.GZ" gives "gz", and a name ending in a dot gives an empty string, since substr
    // accepts a start equal to the length.
    std::string ext = name.substr(dot + 1);
    StringUtil::toLower(ext);
    return ext;
}

void setContentType(HttpResponse& response, const std::string& ext) {
    auto type = Http::mimeTypes.find(ext);
    // An extension missing from the table is no error: this function then leaves the response's
    // content type alone.
    if (type == Http::mimeTypes.end()) return;
    bool text = ext == "css" || ext == "html" || ext == "js";
    response.contentType(text ? type->second + "; charset=utf-8" : type->second);
}

// True when the request's validators show the client's copy is current.
bool notModified(const HttpRequest& request, const std::string& etag, time_t mtime) {
    // The tag is compared with the whole header value, quotes included.
    const std::string& inm = request.getHeader("if-none-match");
    if (!inm.empty() && inm == etag) return true;
    const std::string& ims = request.getHeader("if-modified-since");
    if (ims.empty()) return false;
    long since;
    try {
        since = Date(ims, Date::RFC2822).toEpoch();
    } catch (const std::exception&) {
        return false;  // unparsable: answer in full
    }
    // Equal times count as current: with a file time of 1000, a client date of 1000 gives 304 and
    // 999 the full answer. A parsed result of -1 is treated like no date.
    return since != -1 && static_cast<long>(mtime) <= since;
}

void answerNotModified(HttpRequest& request, const std::string& etag) {
    HttpResponse response(request);
    response.setStatus(Http::NOT_MODIFIED);
    response.addHeader("ETag", etag);
    request.answer(response);
}

void setCacheHeaders(HttpResponse& response, const std::string& etag, time_t mtime) {
    response.addHeader("ETag", etag);
    response.addHeader("Last-Modified", Http::formatDate(mtime));
    // Clients may reuse the content for three days, 3 * 86400 = 259200 seconds, without asking
    // again.
    response.addHeader("Expires", Http::formatDate(static_cast<int64_t>(time(nullptr)) + 3 * 86400));
}

// Extensions for which cdbHandler tries a ".gz" key first; other names are looked up only under
// their plain key.
const std::set<std::string> compressible = {"css", "html", "js", "svg", "txt", "eot", "ttf"};

// A FIFO must not block the thread.
int openBeneath(int dirFd, const std::string& name) {
    return FileUtil::openBeneath(dirFd, name, O_RDONLY | O_NONBLOCK);
}

void answerOpenFailure(HttpRequest& request, const std::string& path, int err) {
    // The client learns only the status; the error text goes to the log, and the 403 cases are not
    // logged here.
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            QV_LOG(Log::INFO, Log::Category::Default, path + ": " + std::strerror(err));
            return answerError(request, Http::NOT_FOUND);
        case EACCES:
        case EXDEV:
        case ELOOP:
            return answerError(request, Http::FORBIDDEN);
        default:
            QV_LOG(Log::INFO, Log::Category::Default,
                   "Can't open file '" + path + "': " + std::strerror(err));
            return answerError(request, Http::INTERNAL_SERVER_ERROR);
    }
}

// The name the descriptor was opened under, links resolved; fallback when
// /proc cannot tell.
std::string openedName(int fd, const std::string& fallback) {
    std::string name = FileUtil::openedPath(fd);
    return name.empty() ? fallback : name;
}

void serveOpenFile(HttpRequest& request, UniqueFd&& file, const std::string& path) {
    // Takes the descriptor over from the caller, so each early return below closes it.
    UniqueFd fd(file.release());
    const std::string resolved = openedName(fd.get(), path);
    struct stat st;
    // Examining the descriptor instead of the path ensures that the checks apply to the very file
    // that is sent, even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        QV_LOG(Log::INFO, Log::Category::Default,
               "Can't open file '" + resolved + "': " + std::strerror(errno));
        return answerError(request, Http::INTERNAL_SERVER_ERROR);
    }
    // Directories, devices, FIFOs and sockets have no size to send.
    if (!S_ISREG(st.st_mode)) return answerError(request, Http::NOT_FOUND);
    // The agent runs as root, which reads any file: one that nobody may
    // read is not meant to be published.
    if ((st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) == 0) return answerError(request, Http::FORBIDDEN);

    // Type and tag come from the resolved name, so a link is served with the extension of its
    // target.
    const std::string etag = entityTag(st.st_mtime, resolved.size(), static_cast<size_t>(st.st_size));
    if (notModified(request, etag, st.st_mtime)) return answerNotModified(request, etag);

    HttpResponse response(request);
    setContentType(response, extensionOf(resolved));
    setCacheHeaders(response, etag, st.st_mtime);
    // Ownership passes to the response here; the size from fstat is the length announced for it.
    response.add(fd.release(), static_cast<size_t>(st.st_size));
    request.answer(response);
}

}  // namespace

void HttpHandlers::fileHandler(HttpRequest& request, const std::string& root, bool single) {
    if (single) {
        // A configured name, not a request's: links in it are the
        // administrator's.
        UniqueFd fd(::open(root.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) return answerOpenFailure(request, root, errno);
        return serveOpenFile(request, std::move(fd), root);
    }
    const std::string& name = request.uriVar("*");
    // A decoded NUL would cut the name short in the system calls.
    if (name.find('\0') != std::string::npos) return answerError(request, Http::NOT_FOUND);
    // Used for messages and as a fallback name only; the file itself is opened relative to the
    // directory descriptor.
    const std::string path = root + "/" + name;
    // O_PATH yields a descriptor that serves only as the starting point of the lookup, and
    // O_DIRECTORY rejects a root that is not a directory. A failure of either kind is a 404.
    UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        QV_LOG(Log::INFO, Log::Category::Default, path + ": " + std::strerror(errno));
        return answerError(request, Http::NOT_FOUND);
    }
    UniqueFd fd(openBeneath(dir.get(), name));
    if (fd.get() < 0) return answerOpenFailure(request, path, errno);
    serveOpenFile(request, std::move(fd), path);
}

void HttpHandlers::cdbHandler(HttpRequest& request, const std::string& directory, const std::string& suffix) {
    // The resource names a file in directory, nothing above or below it.
    const std::string& resource = request.uriVar("resource");
    if (resource.empty() || resource == "." || resource == ".." || resource.find('/') != std::string::npos ||
        resource.find('\0') != std::string::npos)
        return answerError(request, Http::NOT_FOUND);
    const std::string cdbFile = directory + "/" + resource + suffix;
    // Fetched before the override is tried, so a CDB file that cannot be opened fails the request
    // even where an override exists.
    Cdb* cdb = CdbCache::get(cdbFile);

    const std::string& name = request.uriVar("*");
    if (name.find('\0') != std::string::npos || (!name.empty() && name[0] == '_'))
        return answerError(request, Http::NOT_FOUND);

    // The override is looked up beneath its directory like a static file:
    // only a missing file falls through to the CDB value.
    const std::string overrideDir = cdbFile + ".d";
    UniqueFd dir(::open(overrideDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Without an override directory the whole block is skipped and the CDB alone decides.
    if (dir.get() >= 0) {
        UniqueFd fd(openBeneath(dir.get(), name));
        if (fd.get() >= 0) return serveOpenFile(request, std::move(fd), overrideDir + "/" + name);
        if (errno != ENOENT && errno != ENOTDIR)
            return answerOpenFailure(request, overrideDir + "/" + name, errno);
    }

    // For "app.js" the key is "res/app.js"; a client accepting gzip gets "res/app.js.gz" if that
    // key exists, else the plain value.
    std::string key = "res/" + name;
    // Taken before ".gz" may be appended, so the content type describes the unpacked content.
    const std::string ext = extensionOf(key);
    std::string_view value;
    bool gzip = false;
    if (compressible.count(ext) && request.acceptsGzip()) {
        value = cdb->find(key + ".gz");
        // A null data pointer means the key is missing. The length is not tested, because a stored
        // value may be empty.
        if (value.data()) {
            key += ".gz";
            gzip = true;
        }
    }
    if (!gzip) {
        value = cdb->find(key);
        if (!value.data()) return answerError(request, Http::NOT_FOUND);
    }

    const time_t mtime = cdb->mtime();
    // The key includes ".gz" when that form was chosen, so the name part of the tag differs by
    // three between the packed and the plain form. The time is that of the CDB file and is shared
    // by its values.
    const std::string etag = entityTag(mtime, key.size(), value.size());
    if (notModified(request, etag, mtime)) return answerNotModified(request, etag);

    HttpResponse response(request);
    if (gzip) {
        response.setCompressed(true);
        response.addHeader("Content-Encoding", "gzip");
        response.addHeader("Vary", "Accept-Encoding");
    }
    setContentType(response, ext);
    setCacheHeaders(response, etag, mtime);
    // Borrowed from the mapping, which outlives a re-opening of the file.
    response.add(value.data(), value.size());
    request.answer(response);
}
