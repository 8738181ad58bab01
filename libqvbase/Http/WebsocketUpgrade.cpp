// The websocket upgrade handshake of WebsocketConnection.
#include "Http/WebsocketConnection.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "Http/HttpException.h"
#include "Http/HttpRequest.h"
#include "Util/Base64.h"
#include "Util/Hash.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"

namespace {

// The key GUID of RFC 6455 section 1.3.
const char* const websocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string lowered(std::string s) {
    StringUtil::toLower(s);
    return s;
}

bool listHas(const std::string& header, const std::string& word) {
    for (const auto& piece : StringUtil::split(header, ",", true, false))
        if (piece == word) return true;
    return false;
}

[[noreturn]] void refuse(Http::Status status, const std::string& logText, const std::string& message) {
    QV_LOG(Log::ERR, Log::Category::Socket, logText.c_str());
    throw Http::exception(status, message);
}

// Browsers send cookies with a cross-site upgrade, so a page of another
// origin must not be able to open a websocket in the user's name. Clients
// that are not browsers send no Origin and pass.
bool originAllowed(const HttpRequest& request) {
    const std::string& origin = request.getHeader("origin");
    if (origin.empty() || request.isCorsChecked()) return true;
    std::string own = request.getServerUrl("http");
    while (!own.empty() && own.back() == '/') own.pop_back();
    return lowered(origin) == lowered(own);
}

}  // namespace

HttpResponse WebsocketConnection::createUpgradeResponse(const HttpRequest& request,
                                                        const std::string& protocol) {
    if (!listHas(lowered(request.getHeader("connection")), "upgrade"))
        refuse(Http::BAD_REQUEST, "Missing or invalid 'Connection: Upgrade' header",
               "This requires 'Connection: Upgrade'!");
    if (lowered(request.getHeader("upgrade")) != "websocket")
        refuse(Http::BAD_REQUEST, "Missing or invalid 'Upgrade:' header",
               "Missing or invalid 'Upgrade:' header");
    const std::string& key = request.getHeader("sec-websocket-key");
    std::vector<unsigned char> nonce;
    if (!Base64::decode(key, nonce) || nonce.size() != 16)
        refuse(Http::BAD_REQUEST, "Missing or invalid 'Sec-WebSocket-Key:' header",
               "Missing or invalid 'Sec-WebSocket-Key:' header");
    // The client offers a comma list; with no name of ours it must offer none
    // (a client fails a handshake that names a protocol it did not offer).
    const std::string& offered = request.getHeader("sec-websocket-protocol");
    const bool protocolOk = protocol.empty() ? offered.empty() : listHas(offered, protocol);
    if (!protocolOk)
        refuse(Http::BAD_REQUEST, "Unsupported protocol: " + StringUtil::hexEscapeNonPrintable(offered),
               "Unsupported protocol");
    if (!originAllowed(request))
        refuse(
            Http::FORBIDDEN,
            "Websocket origin not allowed: " + StringUtil::hexEscapeNonPrintable(request.getHeader("origin")),
            "Origin not allowed");
    // RFC 6455 4.4: the answer names the one version we speak.
    if (request.getHeader("sec-websocket-version") != "13") {
        QV_LOG(Log::ERR, Log::Category::Socket, "Unsupported websocket version: %s",
               StringUtil::hexEscapeNonPrintable(request.getHeader("sec-websocket-version")).c_str());
        throw Http::exception(Http::UPGRADE_REQUIRED, "Unsupported websocket version",
                              {{"Sec-WebSocket-Version", "13"}});
    }

    HttpResponse response(request);
    response.setStatus(Http::SWITCHING_PROTOCOLS);
    response.addHeader("Upgrade", "websocket");
    if (!protocol.empty()) response.addHeader("Sec-WebSocket-Protocol", protocol);
    response.addHeader("Connection", "Upgrade");
    // From the key as received, not from its decoded bytes.
    response.addHeader("Sec-WebSocket-Accept", Base64::encode(Hash::hash(key + websocketGuid, Hash::SHA1)));
    return response;
}

WebsocketConnection* WebsocketConnection::httpUpgradeHandler(HttpRequest& request,
                                                             const std::string& protocol,
                                                             CompletePacketCb onComplete) {
    HttpResponse response = createUpgradeResponse(request, protocol);
    auto websocket = std::make_unique<WebsocketConnection>(request);
    websocket->setOnCompletePacketCb(std::move(onComplete));
    // The answer goes out first: once the consumer is in place the request
    // is no longer the handler's.
    request.answer(response);
    WebsocketConnection* installed = websocket.get();
    request.setConsumer(std::move(websocket));
    return installed;
}
