#pragma once

#include <functional>

#include "Util/Json.h"

class HttpRequest;

// The handlers of one path and method. Records live inside the router's
// tree and never move; a request's matched route points to one.
class HttpRouterUriHandler {
public:
    // Run when the body is complete.
    std::function<void(HttpRequest&)> handler;
    std::function<void(HttpRequest&, json&)> jsonHandler;
    // Through the router's job queue rather than on the loop thread.
    bool queued = false;
    // Run when the headers are complete, before the body is read; may be empty.
    std::function<void(HttpRequest&)> headerHandler;
};
