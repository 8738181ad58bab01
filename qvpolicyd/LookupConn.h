#pragma once

#include "Conn.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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
    // The name a lookup stands for: the peer's own login when postfix's
    // folded key is hers (UNIX listener only; system then tells whether her
    // uid is root's or a system account's), else the key as it came.
    std::string submitterKey(const std::string& key, std::optional<bool>& system) const;

    // A lookup is one exchange: far shorter bounds than a policy connection.
    static ConnLimits lookupLimits() { return ConnLimits{30, 60}; }

    // Asks the worker for a turn: each complete request waits for one, so
    // one account's lookups cannot take the loop from the others' and from
    // postfix's policy requests. Without it every request is answered at
    // once.
    typedef std::function<void(LookupConn*)> TurnCb;
    void setTurnCb(TurnCb cb) { _askTurn = std::move(cb); }
    // The worker's grant: one request is answered, then the next waits again.
    void grantTurn();
    bool waitingForTurn() const { return _waiting; }

protected:
    bool idle() const override { return !_partial; }
    bool heldForTurn() const override { return _waiting; }

private:
    TurnCb _askTurn;
    bool _waiting = false;
    bool _granted = false;
    QVPolicyD* _owner;
    bool _unixListener;
    int64_t _postdropGid;
    // Part of a netstring waits for its rest.
    bool _partial = false;
};
