#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Http/WebsocketPacket.h"

class WebsocketConnection;

// One message received on a websocket (fragments joined), with the handler
// the router chose for it and the command's variables.
//
// Ownership: created and owned by its WebsocketConnection, which keeps it in
// its active list until someone calls WebsocketConnection::finish for it
// (runHandler does), and destroys it later on the loop thread: at the next
// read, or with the connection. The address stays valid until then, so the
// router and the job queue hand it on as a plain pointer.
//
// Threads: used by one thread at a time: the loop thread while it is read
// and routed, then the thread that runs its handler. isAborted() and abort()
// may be called from any thread; answer() from the thread that runs its
// handler.
class WebsocketRequest : public WebsocketPacket {
public:
    typedef std::map<std::string, std::string> Vars;

    // A handler record: the function and whether it runs on the job queue.
    struct Handler {
        std::function<void(WebsocketRequest&)> callback;
        bool queued = false;
    };

    // A reader's message starts as an empty, unfinished TEXT message.
    explicit WebsocketRequest(WebsocketConnection* connection);
    ~WebsocketRequest() override = default;
    WebsocketRequest(const WebsocketRequest&) = delete;
    WebsocketRequest& operator=(const WebsocketRequest&) = delete;

    // Sends packet on the request's connection: 0 queued, 1 closed (nothing
    // sent), 2 queued with back-pressure. Throws std::runtime_error "Only
    // incoming packets can be used to answer!" without a connection, and what
    // serialisation throws.
    uint32_t answer(const WebsocketPacket& packet);
    // The command variable, or StringUtil::emptyString.
    const std::string& operator[](const std::string& name) const;
    WebsocketConnection* getConnection() const { return _connection; }

    // Set when the connection closes while the request is active; a handler
    // on a worker may poll it to give up early. Any thread.
    void abort() { _aborted.store(true); }
    bool isAborted() const { return _aborted.load(); }

    // Routing state, written by the router on the loop thread before the
    // handler runs.
    const Handler* getHandler() const { return _handler; }
    void setHandler(const Handler* handler) { _handler = handler; }
    Vars& getParams() { return _params; }
    const Vars& getParams() const { return _params; }

private:
    WebsocketConnection* _connection;
    const Handler* _handler = nullptr;
    Vars _params;
    std::atomic<bool> _aborted{false};
    // The reader's view of the frame being read into this message.
    friend class WebsocketConnection;
};
