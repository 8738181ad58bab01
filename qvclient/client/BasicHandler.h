#pragma once

#include "Util/Json.h"

#include <cstdint>
#include <vector>

class EventLoop;
class QvcpRequest;
class QvcpRouter;
class TlsContext;

// The server's acceptance of the agent ("AUTH_OK"): takes the server
// configuration and the data-connection address, answers with the host
// information and the connected-service notices, and opens the link's gate
// for held packets.
//
// Threads: registration before routing starts; the handler runs on the
// worker's loop thread (a direct command). loop, ctx and hostInfo must outlive
// the router.
class BasicHandler {
public:
    // The JSON text of the last "SYSINFO" and the host information it was
    // made from. The information changes only when the worker starts (and
    // "terminal" with the configuration), and making the text was most of
    // the command's cost. Used on the loop thread only.
    struct SysinfoText {
        json info;
        std::vector<uint8_t> text;
    };

    static void addRoutes(QvcpRouter& server, EventLoop& loop, TlsContext* ctx, json& hostInfo);

    // Throws (the connection turns it into "AUTH_OK.status" with success
    // false) for a "serverConfig" value that is not a string or a data-port
    // offset that gives no valid port; the link then stays closed for held
    // packets. With a cache, "SYSINFO" reuses its text while the host
    // information is the same.
    static void authOk(QvcpRequest& request, json& data, EventLoop& loop, TlsContext* ctx, json& hostInfo,
                       SysinfoText* cache = nullptr);
};
