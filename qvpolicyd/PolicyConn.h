#pragma once

#include "Conn.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class QVPolicyD;

// Bounds of the policy-delegation protocol on one connection.
struct PolicyLimits : ConnLimits {
    // Bytes of one request's attribute lines (postfix sends a few KiB).
    size_t maxRequestBytes = 65536;
    // Requests answered on one connection before it is closed after the
    // reply; postfix opens a new one.
    size_t maxRequests = 10000;
};

// One postfix policy-delegation connection: attribute lines "name=value" up
// to an empty line make a request; its "sasl_username" is checked (and the
// mail counted) and answered with one "action=" reply, in request order.
// Lines longer than the socket's buffer end the connection there.
//
// Threads: the worker's loop thread, like Conn.
class PolicyConn : public Conn {
public:
    PolicyConn(Socket&& socket, FinishCb finish, QVPolicyD* owner,
               const PolicyLimits& limits = PolicyLimits());
    ~PolicyConn() override;

    size_t onData(const uint8_t* data, size_t length, bool bufferFull) override;
    void onClosed() override;

    // One line from data: its length with the line feed, 0 when no line feed
    // came yet. A trimmed empty line sets emptyLine; a line without "=" is
    // logged (through reporter's protocolError when given) and gives empty
    // name and value.
    static size_t parseLine(const uint8_t* data, size_t length, std::string& name, std::string& value,
                            bool& emptyLine, Conn* reporter = nullptr);
    size_t handleRequest(const uint8_t* data, size_t length);

protected:
    bool idle() const override { return _attributes.empty() && !_partial && _requestBytes == 0; }

private:
    QVPolicyD* _owner;
    PolicyLimits _limits;
    std::map<std::string, std::string> _attributes;
    size_t _requestBytes = 0;
    size_t _requests = 0;
    // Bytes of an incomplete line wait in the socket.
    bool _partial = false;
};
