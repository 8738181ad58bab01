/*
 * Picks the handler record for a received message and starts it. For text, the command's name
 * leads through the tree to a node, and the lookup fills the request's variables on the way; the
 * other opcodes share one record. Both branches then meet at the same dispatch.
 */
#include "Http/WebsocketRouter.h"

#include "Http/RouterPath.h"
#include "Http/WebsocketConnection.h"
#include "Util/Json.h"

WebsocketRouter::WebsocketRouter(Callback jobQueueExec) : _jobQueueExec(std::move(jobQueueExec)) {}

void WebsocketRouter::setBinaryFrameCb(bool queued, Callback callback) {
    _binaryFrameCb.callback = std::move(callback);
    _binaryFrameCb.queued = queued;
}

void WebsocketRouter::addCmd(const std::string& command, bool queued, Callback callback) {
    Cmd& node = RouterPath::insert(_root.children, command);
    node.handler.callback = std::move(callback);
    node.handler.queued = queued;
}

void WebsocketRouter::route(WebsocketRequest& request) {
    const WebsocketRequest::Handler* chosen = nullptr;
    if (request.getOpcode() == WebsocketPacket::TEXT) {
        json message;
        try {
            message = request.getDataJson();
        } catch (const json::exception& e) {
            throw WebsocketConnection::CloseError(
                WebsocketConnection::CLOSE_INVALID_DATA,
                std::string("invalid JSON received on websocket: ") + e.what());
        }
        auto cmd = message.is_object() ? message.find("cmd") : message.end();
        // The order of the tests matters: cmd may be dereferenced only once it is known not to be
        // end().
        if (!message.is_object() || cmd == message.end() || !cmd->is_string())
            throw WebsocketConnection::CloseError(
                WebsocketConnection::CLOSE_INVALID_DATA,
                "invalid JSON received on websocket: field 'cmd' missing or not a string");
        const std::string& name = cmd->get_ref<const std::string&>();
        const Cmd* node = RouterPath::lookup(_root.children, name, request.getParams());
        // A node can exist without a callback, as addCmd() sets one only on the node that insert()
        // returns for the whole command.
        if (!node || !node->handler.callback)
            throw WebsocketConnection::CloseError(WebsocketConnection::CLOSE_POLICY,
                                                  "Command not found: " + name);
        chosen = &node->handler;
    } else {
        if (!_binaryFrameCb.callback) {
            // No handler will run, so the request has to be finished here or it would stay in the
            // connection's active list.
            request.getConnection()->finish(request);
            return;
        }
        chosen = &_binaryFrameCb;
    }
    // Must come before the dispatch, since neither path passes the handler along.
    request.setHandler(chosen);
    if (chosen->queued && _jobQueueExec)
        _jobQueueExec(request);
    else
        WebsocketConnection::runHandler(&request);
}
