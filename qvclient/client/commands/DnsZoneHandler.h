#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

class QvcpRequest;
class QvcpRouter;
class ZonePush;
enum class rrTypes : uint16_t;

// "QV.dns.update": either replaces the records of one name by a TSIG-signed
// DNS UPDATE to the name server on this host ("cmd" "updateSubdomain"), or
// hands the payload to the Lua function QV.dns.update.
//
// Stateless. The handler runs queued on a job-queue worker thread; every
// update builds its own ZonePush on that thread, blocks it until the name
// server answers, and drops it before returning. The TSIG secret arrives
// with each request and is neither kept nor logged.
class DnsZoneHandler {
public:
    static void addRoutes(QvcpRouter& server);

    static void update(QvcpRequest& request, nlohmann::json& data);

    // Sends the update the payload describes (or the removal of the whole
    // name when it has no "data"). Returns true; a failure of the name
    // server or of the update client is a std::runtime_error, malformed
    // members are JSON errors and send nothing.
    static bool updateSubdomain(nlohmann::json& data);

    // Queues the changes of the record members of `records` (the payload's
    // "data" object), member by member in their fixed order. "ns" asks the
    // name server for the existing NS records first.
    static void queueChanges(ZonePush& update, uint32_t defaultTtl, nlohmann::json& records);

    // One addition per simple entry of `value`: a string with the default
    // TTL, an object with its "data" and "ttl"; other entries are logged and
    // skipped.
    static void addRecords(ZonePush& update, uint32_t defaultTtl, rrTypes type, const nlohmann::json& value);

    // The TXT record text of `text`: escaped, cut into quoted pieces of at
    // most 255 characters, never between a backslash and what it escapes.
    static std::string txtText(const std::string& text);
};
