#pragma once

#include <functional>
#include <map>
#include <string>

#include "Http/Router.h"
#include "Http/WebsocketRequest.h"

// Maps websocket messages to handlers: text messages by the "cmd" member of
// their JSON object, with the HTTP router's path rules (literal segments,
// "{name:regex}" variables, "*" and "**", no backtracking); every other
// message to the binary-frame handler. Handlers run through
// WebsocketConnection::runHandler, at once on the loop thread or, when
// registered as queued, on a job-queue worker.
//
// Threads: commands are registered before traffic, on one thread; from
// then on the router is read-only and route() runs on the connections' loop
// thread without a lock. Requests point at the router's handler records, so
// the owner destroys the router only after every websocket that used it is
// gone and no queued request is left.
class WebsocketRouter : public Router {
public:
    typedef std::function<void(WebsocketRequest&)> Callback;

    // One node of the command tree.
    struct Cmd {
        std::map<std::string, Cmd> children;
        WebsocketRequest::Handler handler;
    };

    // jobQueueExec (may be empty: queued commands then run at once) is
    // called on the loop thread and must later call
    // WebsocketConnection::runHandler with the request on a worker.
    explicit WebsocketRouter(Callback jobQueueExec);
    ~WebsocketRouter() override = default;

    // Replaces the handler of messages that are not text.
    void setBinaryFrameCb(bool queued, Callback callback);
    // Registers command (it starts with "/"; else std::runtime_error; a
    // malformed "{...}" segment throws Router::internalException). A second
    // registration of a command replaces its callback and flag.
    void addCmd(const std::string& command, bool queued, Callback callback);

    // Chooses the handler of request and runs or queues it. A binary message
    // without a handler is finished unseen. Throws
    // WebsocketConnection::CloseError 1007 "invalid JSON received on
    // websocket: ..." for a payload that is not a JSON object with a string
    // "cmd", 1008 "Command not found: <cmd>", and the Router exceptions of
    // the variables; the connection closes the websocket with them.
    void route(WebsocketRequest& request);

private:
    Callback _jobQueueExec;
    WebsocketRequest::Handler _binaryFrameCb;
    Cmd _root;
};
