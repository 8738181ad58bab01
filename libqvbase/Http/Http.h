#pragma once

#include <cstdint>
#include <map>
#include <string>

// The HTTP vocabulary shared by the HTTP client and the HTTP server.
// Forward tables (value to text) are read with at(), which throws
// std::out_of_range for a value outside the table; reverse tables (text to
// value) have lower-case keys, so callers lower-case the token and use find().
// Read-only after load; any thread may read them.
namespace Http {

enum Method : int32_t { GET = 0, POST = 1, HEAD = 2, PATCH = 3, PUT = 4, DELETE = 5, OPTIONS = 6 };

enum Version : int32_t { HTTP_0_9 = 0, HTTP_1_0 = 1, HTTP_1_1 = 2, HTTP_2 = 3 };

enum Status : int32_t {
    CONTINUE = 100,
    SWITCHING_PROTOCOLS = 101,
    OK = 200,
    CREATED = 201,
    ACCEPTED = 202,
    NO_CONTENT = 204,
    MOVED_PERMANENTLY = 301,
    FOUND = 302,
    NOT_MODIFIED = 304,
    BAD_REQUEST = 400,
    UNAUTHORIZED = 401,
    FORBIDDEN = 403,
    NOT_FOUND = 404,
    METHOD_NOT_ALLOWED = 405,
    REQUEST_TIMEOUT = 408,
    CONFLICT = 409,
    LENGTH_REQUIRED = 411,
    UNSUPPORTED_MEDIA_TYPE = 415,
    UPGRADE_REQUIRED = 426,
    INTERNAL_SERVER_ERROR = 500,
    NOT_IMPLEMENTED = 501,
    SERVICE_UNAVAILABLE = 503,
    VERSION_NOT_SUPPORTED = 505,
};

// Result of the HTTP connection's header-ready and request-complete
// callbacks: DEFERRED hands the request to another thread and stops the
// connection's reading until it is resumed; PROCEED lets it carry on.
enum RouterStatus : int32_t { DEFERRED = 0, PROCEED = 1 };

extern const std::map<Method, std::string> methodNames;
extern const std::map<std::string, Method> methodsByName;
extern const std::map<Version, std::string> versionNames;
extern const std::map<std::string, Version> versionsByName;
extern const std::map<Status, std::string> statusTitles;
extern const std::map<Status, std::string> statusDescriptions;
extern const std::map<std::string, std::string> mimeTypes;

// An HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") for seconds
// since the epoch, with the fixed English names whatever the process locale.
std::string formatDate(int64_t epoch);

}  // namespace Http
