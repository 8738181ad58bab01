/*
 * Sends answers through the request's own connection and looks up the variables that the router
 * stored for the command.
 */
#include "Http/WebsocketRequest.h"

#include <stdexcept>

#include "Http/WebsocketConnection.h"
#include "Util/StringUtil.h"

WebsocketRequest::WebsocketRequest(WebsocketConnection* connection)
    : WebsocketPacket(TEXT), _connection(connection) {
    _fin = false;
}

uint32_t WebsocketRequest::answer(const WebsocketPacket& packet) {
    if (!_connection) throw std::runtime_error("Only incoming packets can be used to answer!");
    return _connection->send(packet);
}

const std::string& WebsocketRequest::operator[](const std::string& name) const {
    // find() adds no entry for an unknown name, which reads the same as an empty variable.
    auto it = _params.find(name);
    return it == _params.end() ? StringUtil::emptyString : it->second;
}
