/*
 * Holds the constant tables that turn HTTP methods, versions and statuses into text, and method
 * and version tokens back into values, and formats dates for HTTP headers. Forward and reverse
 * tables are separate literals, so a new method or version must be entered in both. The maps are
 * built during static initialization, so static constructors in other source files cannot rely on
 * them being filled.
 */
#include "Http/Http.h"

#include <cstdio>
#include <ctime>

namespace Http {

const std::map<Method, std::string> methodNames = {{GET, "GET"},        {POST, "POST"}, {HEAD, "HEAD"},
                                                   {PATCH, "PATCH"},    {PUT, "PUT"},   {DELETE, "DELETE"},
                                                   {OPTIONS, "OPTIONS"}};

// A key with a capital letter would never be found, because callers lower-case the token first.
// That also makes "get" and "GET" both yield GET.
const std::map<std::string, Method> methodsByName = {{"get", GET},        {"post", POST}, {"head", HEAD},
                                                     {"patch", PATCH},    {"put", PUT},   {"delete", DELETE},
                                                     {"options", OPTIONS}};

const std::map<Version, std::string> versionNames = {
    {HTTP_0_9, "HTTP/0.9"}, {HTTP_1_0, "HTTP/1.0"}, {HTTP_1_1, "HTTP/1.1"}, {HTTP_2, "HTTP/2"}};

// The whole token has to match: "http/2" is found, "http/2.0" and "http/1" are not.
const std::map<std::string, Version> versionsByName = {
    {"http/0.9", HTTP_0_9}, {"http/1.0", HTTP_1_0}, {"http/1.1", HTTP_1_1}, {"http/2", HTTP_2}};

// Has an entry for each Status enumerator, as statusDescriptions does. A status added to the enum
// needs one in both tables, or at() throws for it.
const std::map<Status, std::string> statusTitles = {
    {CONTINUE, "Continue"},
    {SWITCHING_PROTOCOLS, "Switching Protocols"},
    {OK, "OK"},
    {CREATED, "Created"},
    {ACCEPTED, "Accepted"},
    {NO_CONTENT, "No Content"},
    {MOVED_PERMANENTLY, "Moved Permanently"},
    {FOUND, "Found"},
    {NOT_MODIFIED, "Not Modified"},
    {BAD_REQUEST, "Bad Request"},
    {UNAUTHORIZED, "Unauthorized"},
    {FORBIDDEN, "Forbidden"},
    {NOT_FOUND, "Not found"},
    {METHOD_NOT_ALLOWED, "Method not allowed"},
    {REQUEST_TIMEOUT, "Request Timeout"},
    {CONFLICT, "Conflict"},
    {LENGTH_REQUIRED, "Length Required"},
    {UNSUPPORTED_MEDIA_TYPE, "Unsupported Media Type"},
    {UPGRADE_REQUIRED, "Upgrade Required"},
    {INTERNAL_SERVER_ERROR, "Internal Server Error"},
    {NOT_IMPLEMENTED, "Not Implemented"},
    {SERVICE_UNAVAILABLE, "Service Unavailable"},
    {VERSION_NOT_SUPPORTED, "Version not supported"},
};

// Full sentences for the person reading an error page, where statusTitles has the short phrase:
// 404 gives "Not found" there and "The requested resource couldn't be found." here.
const std::map<Status, std::string> statusDescriptions = {
    {CONTINUE, "Continue request"},
    {SWITCHING_PROTOCOLS, "Switching Protocols"},
    {OK, "The request was successful."},
    {CREATED, "The resource was created successfully."},
    {ACCEPTED, "The request was accepted."},
    {NO_CONTENT, "This resource has no content."},
    {MOVED_PERMANENTLY, "The resource you have requested has moved to another location."},
    {FOUND, "The resource you have requested has temporarily moved to another location."},
    {NOT_MODIFIED, "Not Modified"},
    {BAD_REQUEST, "Your browser sent a request that this server could not understand."},
    {UNAUTHORIZED, "Missing or invalid authentication data."},
    {FORBIDDEN, "You are not allowed to access the requested resource."},
    {NOT_FOUND, "The requested resource couldn't be found."},
    {METHOD_NOT_ALLOWED, "Method not allowed."},
    {REQUEST_TIMEOUT, "No valid request has been received within the expected time."},
    {CONFLICT,
     "The request could not be completed due to a conflict with the current state of the resource."},
    {LENGTH_REQUIRED, "This request can't be processed without a valid content-length header."},
    {UNSUPPORTED_MEDIA_TYPE,
     "The request data was submitted in a format the server does not accept or understand."},
    {UPGRADE_REQUIRED, "The request must be repeated with a protocol version this server speaks."},
    {INTERNAL_SERVER_ERROR,
     "An internal server error has occured. Please check the log file for more details."},
    {NOT_IMPLEMENTED, "Not Implemented."},
    {SERVICE_UNAVAILABLE,
     "The server or the requested resource is currently unavailable. Please try again later."},
    {VERSION_NOT_SUPPORTED, "The requested HTTP version is not supported by this server."},
};

// Keys are file extensions in lower case without the dot: "jpg" is found, while "jpeg", "JPG" and
// ".jpg" are not. The text types name no charset, so a caller that needs one has to append it.
const std::map<std::string, std::string> mimeTypes = {
    {"avif", "image/avif"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"jpg", "image/jpeg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"html", "text/html"},
    {"ttf", "font/ttf"},
    {"otf", "font/opentype"},
    {"woff", "application/font-woff"},
    {"woff2", "application/font-woff2"},
    {"eot", "application/vnd.ms-fontobject"},
};

// Splits the seconds into UTC fields and takes the names from the tables below. For 784111777,
// tm_wday is 0, tm_mon 10 and tm_year 94, which gives "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatDate(int64_t epoch) {
    // The order is fixed by struct tm, which counts weekdays from Sunday as 0 and months from
    // January as 0.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(epoch);
    // Zeroed, so the table indexes have a value even when gmtime_r fails because the year
    // overflows an int.
    struct tm tm {};
    // Fills the caller's own struct, so threads can format dates at once; gmtime would share a
    // static one.
    gmtime_r(&t, &tm);
    char buf[64];
    // The zero padding keeps the fixed width the HTTP format demands: 29 characters for a
    // four-digit year, well within the buffer.
    snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
             months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace Http
