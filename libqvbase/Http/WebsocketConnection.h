#pragma once

#include <string>

#include "Http/HttpResponse.h"

class HttpRequest;

// The server side of one websocket. So far only the upgrade handshake; the
// frame reader and message dispatch follow.
class WebsocketConnection {
public:
    // Checks the upgrade request and builds its 101 answer. Throws
    // Http::exception 400 for missing or bad upgrade headers or an
    // unoffered subprotocol, and 403 for a foreign Origin; the reason is
    // logged at ERR first. protocol "" means the server speaks no named
    // subprotocol: the client must not ask for one, and the answer names
    // none. Runs on the thread of the HTTP handler that owns request.
    static HttpResponse createUpgradeResponse(const HttpRequest& request, const std::string& protocol);
};
