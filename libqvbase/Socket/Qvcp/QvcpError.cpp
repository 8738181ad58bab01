/*
 * Builds error replies as ordinary JSON packets. errorData() makes the body, and the QvcpPacket
 * constructors store it together with the command name.
 */
#include "Socket/Qvcp/QvcpError.h"

namespace {

json errorData(json details, const std::string& message) {
    if (details.is_null()) details = json::object();
    // Set after the caller's details, so members of the same name cannot override them.
    details["success"] = false;
    details["detail"] = message;
    return details;
}

}  // namespace

QvcpError::QvcpError(const QvcpPacket& request, const std::string& message)
    : QvcpPacket(request, errorData(json(), message), ".status") {}

QvcpError::QvcpError(const QvcpPacket& request, const std::string& message, json details)
    : QvcpPacket(request, errorData(std::move(details), message), ".status") {}

QvcpError::QvcpError(const std::string& cmd, const std::string& message)
    : QvcpPacket(cmd + ".status", errorData(json(), message), 1) {}
