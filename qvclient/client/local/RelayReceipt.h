#pragma once

#include <string>

class QvcpPacket;
class QvcpRequest;

// What becomes of a daemon's packet for the panel server, told back to the
// daemon on its own connection, so that nothing it hands over is dropped
// silently: a packet the link cannot hold is answered "<service>.refused"
// {"cmd", "detail"} under the packet's task id (the daemon keeps it and
// sends it again later; without receipts the refusal carries the packet's
// data too, for a daemon that keeps no copy); with receipts, one the link took and that carries
// a task id is answered "<service>.relayed" {"cmd"}, after which the daemon
// may forget it.
//
// Threads: the relay handlers' (the loop thread); answers go out through the
// request's connection.
namespace RelayReceipt {

// Sends packet, a copy of request's, to the panel server (held while the
// link is down); true when the link took it.
bool relayToServer(QvcpRequest& request, const QvcpPacket& packet, const std::string& service, bool receipts);

}  // namespace RelayReceipt
