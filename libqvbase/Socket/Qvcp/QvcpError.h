#pragma once

#include "Socket/Qvcp/QvcpPacket.h"

#include <string>

// The error reply to a command: named after it with ".status" appended, its
// data holds "success": false and "detail": the message.
class QvcpError : public QvcpPacket {
public:
    // Version and task id of request.
    QvcpError(const QvcpPacket& request, const std::string& message);
    // details must be null or an object (anything else throws the json
    // library's type error); its "success" and "detail" are replaced.
    QvcpError(const QvcpPacket& request, const std::string& message, json details);
    // Version 1, task id 0.
    QvcpError(const std::string& cmd, const std::string& message);
};
