#pragma once

#include "Util/Json.h"

class EventLoop;
class QvcpRequest;
class QvcpRouter;

// The web terminal's commands. Both run unqueued, on the loop thread: the
// session's transfer is created and looked up there.
class WebTermHandler {
public:
    // Registers "webterm.start", then "webterm.resize".
    static void addRoutes(QvcpRouter& server, EventLoop& loop);

    // Opens a terminal session on a new data connection. Refusals are thrown
    // as Qvcp::exception (400/503); wrong member types as the JSON library's
    // type error. No reply on success.
    static void start(QvcpRequest& request, json& data);
    // Sets the window size of the session with the request's task id and
    // random number; an unknown session is only logged.
    static void resize(QvcpRequest& request, json& data);
};
