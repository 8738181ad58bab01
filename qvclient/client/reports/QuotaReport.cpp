/*
 * Carries out quota requests and ships the usage figures gathered on the way. collectQuotaReport
 * settles the payload's shape and feeds its elements to applyEntry, which checks the fields, loads
 * the group's quota, saves it only when the limit differs and appends one object to the shared
 * report array. Field errors arise outside applyEntry's try block and end the whole run; quota
 * errors are caught inside it and cost one entry.
 */
#include "client/reports/QuotaReport.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Util/JsonInteger.h"
#include "Util/Log.h"
#include "client/link/CommandPayload.h"
#include "client/link/ServerLink.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

using json = nlohmann::json;

namespace {

// The wanted hard limit in KiB; 0 (no limit) when absent or negative.
int64_t wantedLimit(const json& entry) {
    if (!entry.is_object()) return 0;
    auto it = entry.find("quota");
    if (it == entry.end()) return 0;
    // The JSON library would take true for 1: only numbers are limits.
    if (!it->is_number())
        throw json::type_error::create(302, std::string("type must be number, but is ") + it->type_name(),
                                       &*it);
    // 1e300 has no integer: refused, never converted.
    int64_t limit = jsonInteger(*it, "quota");
    return limit < 0 ? 0 : limit;
}

void applyEntry(const json& entry, json& report, const DiskQuota::System& system) {
    const std::string& group = requiredString(entry, "group");
    const std::string& path = requiredString(entry, "path");
    const int64_t wanted = wantedLimit(entry);
    try {
        DiskQuota quota(DiskQuota::Group, group, path, system);
        quota.load();
        // A negative current limit is compared as the largest int64, so a wanted 0 still differs
        // from it and is saved: -1 becomes 9223372036854775807, which is not 0.
        const int64_t current = quota.kbHard() < 0 ? std::numeric_limits<int64_t>::max() : quota.kbHard();
        if (wanted != current) {
            quota.setKbHard(wanted);
            quota.save();
        }
        // Reached with or without a save, so a group whose limit already matches is still
        // reported.
        report.push_back({{"group", group},
                          {"kb_used", static_cast<uint64_t>(quota.kbUsed())},
                          {"n_used", static_cast<uint64_t>(quota.nUsed())}});
    } catch (const std::exception& e) {
        QV_LOG(Log::ERR, Log::Category::Default, "Quota operation for %s at %s failed: %s", group.c_str(),
               path.c_str(), e.what());
    }
}

}  // namespace

json collectQuotaReport(const json& payload, const DiskQuota::System& system) {
    json report = json::array();
    if (!payload.is_array()) {
        QV_LOG(Log::WARNING, Log::Category::Default, "quota.request without array payload");
        if (payload.is_null()) return report;
        if (!payload.is_object()) {
            applyEntry(payload, report, system);
            return report;
        }
    }
    // Iterating a JSON object visits its values: {"a": {...}, "b": {...}} gives two entries, and
    // the keys play no part.
    for (const json& entry : payload) applyEntry(entry, report, system);
    return report;
}

void sendQuotaReport(const json& report) {
    // Returns before the link is looked up: with nothing to send, a missing link is no error.
    if (report.empty()) return;
    ProtocolClient* link = ServerLink::client();
    if (!link) throw std::runtime_error("No server link for quota.report");
    // A report of the agent's own, not a reply: no task id.
    link->send(QvcpPacket("quota.report", report, 1), true);
}
