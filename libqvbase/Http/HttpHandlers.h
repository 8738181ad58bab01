#pragma once

#include <string>

class HttpRequest;

// Handlers for static content, called from route handlers registered under
// paths ending in "*" or "**": each answers the request itself, errors as
// HttpError pages. Conditional requests get 304 (If-None-Match,
// If-Modified-Since). Stateless; any thread that runs the route's handler.
class HttpHandlers {
public:
    HttpHandlers() = delete;

    // Serves the file named by the URI variable "*" below the directory root,
    // or root itself when single is set. Only regular files inside root are
    // served, the name resolved beneath root's descriptor in one step (links
    // that stay inside are followed): a ".." or link leading out 403,
    // missing, not a regular file or a name holding NUL 404, unreadable 403.
    static void fileHandler(HttpRequest& request, const std::string& root, bool single);

    // Serves resource "*" from the CDB file directory/<URI variable
    // "resource"><suffix>, or its override file in "<cdb file>.d". Hidden
    // names ("_...") and missing keys 404; an override outside the override
    // directory 403. Failures to open or search the CDB file are thrown
    // (std::runtime_error) for the handler runner to answer.
    static void cdbHandler(HttpRequest& request, const std::string& directory, const std::string& suffix);
};
