/*
 * Lets a QVCP peer store, read and remove sending limits, and takes two notices about the link to
 * the panel. addRoutes binds the command names to handlers; each policy handler takes a pooled
 * connection, checks the key, calls QVPolicyD's store functions and answers with JSON. Bad input
 * leaves a handler as an exception, while a failed write in set or remove is reported inside a
 * normal reply. After a successful write the running daemon, when there is one, is told to refresh
 * that key.
 */
#include "PolicyCommands.h"

#include "DB/Connection.h"
#include "DB/DbPool.h"
#include "LocalSubmit.h"
#include "QVPolicyD.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/Log.h"

#include <cmath>
#include <limits>
#include <string>

namespace {

constexpr double INT32_LOW = double(std::numeric_limits<int32_t>::min());
constexpr double INT32_HIGH = double(std::numeric_limits<int32_t>::max());

void answerWith(QvcpRequest& request, const json& payload) {
    QvcpPacket reply(request, json(), ".status");
    reply.setData(payload);
    request.answer(reply);
}

// The part that may fail without leaving the handler: the store operation.
template <class Op>
json guardedReply(const std::string& mail, Op&& op) {
    // The key is returned with success and failure alike, so the asker can tell which entry the
    // result belongs to.
    json reply = {{"mail", mail}};
    try {
        op();
        reply["success"] = true;
    } catch (const std::exception& e) {
        reply["success"] = false;
        reply["detail"] = e.what();
    }
    return reply;
}

// The request's key; a NUL would cut it short in the database.
std::string mailOf(const json& data) {
    // A missing "mail" or one that is not a string throws here and leaves the handler before
    // anything is stored.
    std::string mail = data.at("mail").get<std::string>();
    if (!QVPolicyD::validName(mail))
        throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "'mail' must not hold a NUL byte");
    return mail;
}

}  // namespace

// Accepts what JSON may use for a number: true gives 1, 2.9 gives 2, -1.5 gives -1, and 3000000000
// is refused. name only serves the error text.
int32_t PolicyCommands::toInt32(const json& value, const char* name) {
    auto outOfRange = [name] {
        return Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, std::string("'") + name + "' is out of range");
    };
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Must come before the signed branch, because is_number_integer is true for unsigned values
    // too, and one above the int64 range would turn negative there.
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        if (v > uint64_t(std::numeric_limits<int32_t>::max())) throw outOfRange();
        return int32_t(v);
    }
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
            throw outOfRange();
        return int32_t(v);
    }
    if (value.is_number_float()) {
        // Converting a double beyond the range is undefined: checked first.
        const double v = std::trunc(value.get<double>());
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused as well. Truncating first lets 2147483647.9 pass as 2147483647.
        if (!(v >= INT32_LOW && v <= INT32_HIGH)) throw outOfRange();
        return int32_t(v);
    }
    // Not a number: this throws the JSON library's type error.
    (void)value.get<double>();
    // Not reached, since the conversion above throws for whatever is left, such as a string, null
    // or an array.
    return 0;
}

// The handlers keep the bare daemon pointer, so it must outlive the router's use of them. It may
// be null: policies are then still stored, read and removed, and only the calls to the daemon are
// left out.
void PolicyCommands::addRoutes(QvcpRouter& router, QVPolicyD* daemon) {
    router.addCmd("auth_ok", false, QvcpConnection::JsonHandler([daemon](QvcpRequest&, json&) {
                      if (daemon) daemon->resendRefused();
                  }));
    // The agent's link to the panel could hold no more of what this daemon
    // sent: kept and sent again later.
    router.addCmd("policy.refused", false, QvcpConnection::JsonHandler([daemon](QvcpRequest&, json& data) {
                      // Short-circuits, so "cmd" is only read from an object that has it. A notice
                      // without a usable name is logged with "?" and not reported to the daemon.
                      const bool named = data.is_object() && data.contains("cmd") && data["cmd"].is_string();
                      const std::string cmd = named ? data["cmd"].get<std::string>() : std::string();
                      QV_LOG_NOPOS(
                          Log::WARNING, Log::Category::Default,
                          "The agent could not pass %s on to the panel server; it is sent again later",
                          named ? cmd.c_str() : "?");
                      if (daemon && named) daemon->reportRefused(cmd, data.value("data", json()));
                  }));
    router.addCmd("policy.set", false,
                  QvcpConnection::JsonHandler([daemon](QvcpRequest& request, json& data) {
                      handlePolicySet(request, data, daemon);
                  }));
    router.addCmd("policy.get", false, QvcpConnection::JsonHandler(&PolicyCommands::handlePolicyGet));
    router.addCmd("policy.remove", false,
                  QvcpConnection::JsonHandler([daemon](QvcpRequest& request, json& data) {
                      handlePolicyRemove(request, data, daemon);
                  }));
}

// The key and all numbers are checked before the store operation starts, so a bad limit2 cannot
// leave the first pair written.
void PolicyCommands::handlePolicySet(QvcpRequest& request, json& data, QVPolicyD* daemon) {
    DB::Connection conn = DbPool::getConnection();
    const std::string mail = mailOf(data);
    // Reading and removing such a key stays possible.
    if (!QVPolicyD::storableName(mail))
        throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "'mail' must not be empty or hold a control byte");
    const int32_t interval1 = toInt32(data.at("interval1"), "interval1");
    const int32_t limit1 = toInt32(data.at("limit1"), "limit1");
    // Both stay -1 unless both fields came: a request with interval2 but no limit2 stores -1 for
    // each.
    int32_t interval2 = -1, limit2 = -1;
    // The second pair only as a pair.
    if (data.is_object() && data.contains("interval2") && data.contains("limit2")) {
        interval2 = toInt32(data["interval2"], "interval2");
        limit2 = toInt32(data["limit2"], "limit2");
    }
    answerWith(request, guardedReply(mail, [&] {
                   QVPolicyD::setUserLimits(conn, mail, interval1, limit1, interval2, limit2);
                   // Runs after the store call and is skipped when that throws, so the daemon
                   // looks at the key only once its new limits are written.
                   if (daemon) daemon->refreshSubmitKey(conn, mail, false);
               }));
}

void PolicyCommands::handlePolicyRemove(QvcpRequest& request, json& data, QVPolicyD* daemon) {
    DB::Connection conn = DbPool::getConnection();
    const std::string mail = mailOf(data);
    answerWith(request, guardedReply(mail, [&] {
                   QVPolicyD::removeUser(conn, mail);
                   // true marks the key as removed, where policy.set passes false.
                   if (daemon) daemon->refreshSubmitKey(conn, mail, true);
               }));
}

// Works without guardedReply: a failing query leaves the handler as an exception instead of coming
// back as "success": false.
void PolicyCommands::handlePolicyGet(QvcpRequest& request, json& data) {
    DB::Connection conn = DbPool::getConnection();
    const std::string mail = mailOf(data);
    json reply = json::object();
    // The first push_back creates the "data" array, so without a matching row the reply has no
    // "data" at all, just "success": true.
    for (const UserStats& entry : QVPolicyD::getUserStats(conn, mail))
        reply["data"].push_back({{"mail", entry.user},
                                 {"interval1", entry.interval1},
                                 {"limit1", entry.limit1},
                                 {"interval2", entry.interval2},
                                 {"limit2", entry.limit2},
                                 {"sum", entry.sum}});
    reply["success"] = true;
    answerWith(request, reply);
}
