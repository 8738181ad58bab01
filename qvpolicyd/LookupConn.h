#pragma once

#include "Conn.h"

#include <cstddef>
#include <cstdint>
#include <string>

class QVPolicyD;

// One postfix socketmap connection: the netstring requests "user <key>" are
// answered in order as they arrive complete (the lookup counts a mail on a
// TCP listener, or on a UNIX listener when the peer's group is postdrop or
// postdrop is unknown); once nothing partly read is left the socket is shut
// down. A netstring still incomplete waits for its rest within the
// connection's timers; one longer than the socket's buffer ends the
// connection.
//
// Threads: the worker's loop thread, like Conn.
class LookupConn : public Conn {
public:
    // postdropGid: -1 when the group is unknown.
    LookupConn(Socket&& socket, FinishCb finish, QVPolicyD* owner, bool unixListener, int64_t postdropGid,
               const ConnLimits& limits = lookupLimits());
    ~LookupConn() override;

    size_t onData(const uint8_t* data, size_t length, bool bufferFull) override;
    void onClosed() override;

    // One netstring from data: the bytes it takes, 0 while incomplete.
    // Throws std::runtime_error "TEMP unknown request detected" when it is
    // malformed (a missing comma is logged, through reporter's
    // protocolError when given).
    static size_t parseNetstring(const uint8_t* data, size_t length, std::string& payload,
                                 Conn* reporter = nullptr);
    void sendNetstring(const std::string& text);
    size_t handleRequest(const uint8_t* data, size_t length);

    // A lookup is one exchange: far shorter bounds than a policy connection.
    static ConnLimits lookupLimits() { return ConnLimits{30, 60}; }

protected:
    bool idle() const override { return !_partial; }

private:
    QVPolicyD* _owner;
    bool _unixListener;
    int64_t _postdropGid;
    // Part of a netstring waits for its rest.
    bool _partial = false;
};
