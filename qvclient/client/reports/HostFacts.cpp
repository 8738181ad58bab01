/*
 * Gathers facts about the host into one JSON object, first from the Lua scripts, then from the
 * host-information library. Calls of script functions are guarded one by one: a QvLua::exception
 * is logged, the state's mutexes are released and the next fact is tried, so a failed fact keeps
 * its "?" or has no key. JSON errors from results of an unexpected shape are not caught here and
 * reach the caller. The functions that shape detector results, interfaces and CPU figures work on
 * plain data and need neither a Lua state nor a library handle.
 */
#include "client/reports/HostFacts.h"

#include "Util/Log.h"
#include "common/host/HostInfo.h"
#include "common/lua/QvLua.h"

#include <net/if.h>
#include <sys/socket.h>
#include <lua.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>

using json = nlohmann::json;

namespace {

void logErr(const std::string& msg) {
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default, msg);
}

// What every failed script call leaves behind: the error, its traceback and
// no mutex held by the state.
void luaStepFailed(QvLua& lua, const char* what, const QvLua::exception& e) {
    logErr(std::string(what) + " failed: " + e.what());
    if (!e.traceback.empty()) logErr("Stacktrace: " + e.traceback);
    lua.unlockMutexes();
}

// Used inside the callers' try blocks, so that a failed lookup is handled like a failed call.
QvLua::Ref qvFunction(QvLua& lua, const char* module, const char* name) {
    return QvLua::Ref(lua, "QV")[module][name];
}

// Calls a QV.sys getter: nil and an error text, or the value.
void unameFact(QvLua& lua, json& facts, const char* function, const char* member, const char* label) {
    // Set before the call, so the member exists whichever way the getter fails.
    facts[member] = "?";
    try {
        // call() gives the results as an array: the value or null at index 0, the error text at
        // index 1. A shorter array makes at() throw a JSON error, which the handler below does not
        // catch.
        json r = qvFunction(lua, "sys", function).call();
        if (r.at(0).is_null())
            logErr(std::string("Error while loading ") + label + ": " + r.at(1).get<std::string>());
        else
            facts[member] = r.at(0).get<std::string>();
    } catch (const QvLua::exception& e) {
        luaStepFailed(lua, (std::string("QV.sys.") + function).c_str(), e);
    }
}

// A false first result means the configuration could not be loaded; any other
// value is reported as it is.
void sysconfigFact(json& facts, const char* member, const json& results) {
    const json& first = results.at(0);
    // The type is tested first because get<bool>() throws on anything but a boolean. On false the
    // "?" that luaFacts stored stays in place.
    if (first.is_boolean() && !first.get<bool>())
        logErr("Error while loading sysconfig file");
    else
        facts[member] = first;
}

// Passes references that can be changed, so f edits the entries inside result. Null means no
// calls, and a single plain value is handed over as it is.
template <typename F>
void forEachValue(json& result, F f) {
    if (result.is_null()) return;
    if (result.is_structured()) {
        for (auto& v : result) f(v);
    } else {
        f(result);
    }
}

json detect(QvLua& lua, const char* module, bool popImap = false) {
    json r = qvFunction(lua, module, "detect").callFirst();
    hostFactsNormalise(r, popImap);
    return r;
}

// Only null, an empty object and an empty array count as empty; an empty string does not.
bool emptyValue(const json& v) {
    return v.is_null() || (v.is_structured() && v.empty());
}

void luaFacts(QvLua& lua, json& facts) {
    unameFact(lua, facts, "get_name", "sysname", "sysname");
    unameFact(lua, facts, "get_release", "sysrelease", "sysrelease");

    // Only real strings: a number in the table is a script fault, not a name.
    static const char* const kDistribution[][2] = {
        {"name", "distribution"}, {"version", "distversion"}, {"description", "distdescription"}};
    for (auto& field : kDistribution) {
        QvLua::Ref ref = QvLua::Ref(lua, "QV")["distribution"][field[0]];
        // One guard for each round, so the pushed value is off the Lua stack before the next field
        // is read.
        QvLua::StackGuard guard(lua);
        ref.push();
        if (lua.type(-1) == LUA_TSTRING) facts[field[1]] = ref.asString();
    }

    facts["sysconfig"] = "?";
    try {
        sysconfigFact(facts, "sysconfig", qvFunction(lua, "quelvane", "getSysconfig").call());
    } catch (const QvLua::exception& e) {
        luaStepFailed(lua, "QV.quelvane.getSysconfig", e);
    }
    // The dot is part of the key: this is a member beside "sysconfig", not one nested in it. The
    // two calls have separate handlers, so one can fail without the other.
    facts["sysconfig.web"] = "?";
    try {
        sysconfigFact(facts, "sysconfig.web",
                      qvFunction(lua, "quelvane", "getSysconfig").call(json("sysconfig.web")));
    } catch (const QvLua::exception& e) {
        luaStepFailed(lua, "QV.quelvane.getSysconfig", e);
    }

    try {
        facts["webserver"] = detect(lua, "web");
        // PHP is asked for only after web detection has succeeded, and it has its own handler so
        // that its failure leaves "webserver" in place.
        try {
            json php = qvFunction(lua, "web", "getPHP").callFirst();
            // A null entry becomes an object through operator[], while a string or number makes it
            // throw a JSON error, which the handlers here do not catch.
            forEachValue(php, [](json& entry) { entry["lang"] = 1; });
            facts["webruntimes"] = std::move(php);
        } catch (const QvLua::exception& e) {
            luaStepFailed(lua, "QV.web.getPHP", e);
        }
    } catch (const QvLua::exception& e) {
        luaStepFailed(lua, "QV.web.detect", e);
    }

    json lac = QvLua::Ref(lua, "QVS")["web"]["lac"].asJson();
    // Left out altogether when empty, whereas the detector keys are stored even when their result
    // is null.
    if (!emptyValue(lac)) facts["lac"] = std::move(lac);

    static const char* const kDetectors[][2] = {{"dns", "dnsserver"},
                                                {"smtp", "smtpserver"},
                                                {"popimap", "popimapserver"},
                                                {"db", "dbserver"},
                                                {"ftp", "ftpserver"}};
    for (auto& d : kDetectors) {
        try {
            // The comparison goes through std::string because == on two char pointers would
            // compare addresses. If detect throws, the assignment does not happen and the key
            // stays absent.
            facts[d[1]] = detect(lua, d[0], std::string(d[0]) == "popimap");
        } catch (const QvLua::exception& e) {
            luaStepFailed(lua, (std::string("QV.") + d[0] + ".detect").c_str(), e);
        }
    }

    try {
        // Stored as the script returns it, without the config renaming the server kinds go
        // through.
        facts["backup"] = qvFunction(lua, "backup", "detect").callFirst();
    } catch (const QvLua::exception& e) {
        luaStepFailed(lua, "QV.backup.detect", e);
    }
}

// Gives the %s in the log calls a string even when the library has no text.
const char* lastError(const hostinfo_handle* h) {
    const char* e = hostinfo_error(h);
    return e ? e : "unknown error";
}

void nativeFacts(json& facts) {
    std::unique_ptr<hostinfo_handle, void (*)(hostinfo_handle*)> h(hostinfo_new(), hostinfo_free);
    // Without a handle only the native facts are missing; what the scripts delivered is already in
    // facts and stays there.
    if (!h) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Can't get host information: out of memory");
        return;
    }

    if (char* name = hostinfo_fqdn(h.get())) {
        // The assignment copies the text into the JSON value, so the library's string can be freed
        // right after it.
        facts["hostname"] = name;
        hostinfo_free_string(name);
    } else {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Can't get FQDN hostname: %s", lastError(h.get()));
    }

    // No list means no "interfaces" key and no log line. The key can still be null, when no
    // interface passes the filter in hostFactsInterfaces.
    if (hostinfo_iface* list = hostinfo_interfaces(h.get())) {
        std::unique_ptr<hostinfo_iface, void (*)(hostinfo_iface*)> owner(list, hostinfo_free_interfaces);
        facts["interfaces"] = hostFactsInterfaces(list);
    }

    if (hostinfo_cpu_id* id = hostinfo_cpu_ident(h.get())) {
        std::unique_ptr<hostinfo_cpu_id, void (*)(hostinfo_cpu_id*)> owner(id, hostinfo_free_cpu_ident);
        hostFactsCpu(*id, facts);
    } else {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Can't get CPU identification: %s",
                     lastError(h.get()));
    }
}

}  // namespace

void hostFactsNormalise(json& result, bool popImap) {
    forEachValue(result, [popImap](json& v) {
        // An entry that has "config" is left alone, even if it also has "configfile". Otherwise
        // the value moves to the new key. operator[] adds a missing "configfile" as null, so
        // "config" then exists and is null, and a null entry turns into an object.
        if (!v.is_object() || !v.contains("config")) {
            json file = v["configfile"];
            v["config"] = std::move(file);
            v.erase("configfile");
        }
        if (popImap) {
            // An explicit null is treated like a missing setting and removed; other values stay.
            auto it = v.find("disable_cram");
            if (it != v.end() && it->is_null()) v.erase(it);
        }
    });
}

json hostFactsInterfaces(const hostinfo_iface* list) {
    // Turns into an object with the first interface stored, so a null result means that none
    // qualified.
    json out = nullptr;
    for (const hostinfo_iface* i = list; i; i = i->next) {
        // Interfaces that are down and loopback ones are skipped. One whose flags are unknown is
        // kept, since nothing shows that it should go.
        if ((i->valid & HOSTINFO_IFACE_FLAGS) && (!(i->if_flags & IFF_UP) || (i->if_flags & IFF_LOOPBACK)))
            continue;
        json member = nullptr;
        if (i->valid & HOSTINFO_IFACE_HWADDR) {
            char mac[18];
            snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", i->hwaddr[0], i->hwaddr[1],
                     i->hwaddr[2], i->hwaddr[3], i->hwaddr[4], i->hwaddr[5]);
            member["mac"] = mac;
        }
        json ips = json::array();
        for (const hostinfo_addr* a = i->addrs; a; a = a->next) {
            if (a->family == AF_INET) {
                // The same prefix field goes out as "mask" for IPv4 and as "prefix" for IPv6.
                ips.push_back({{"version", 4}, {"addr", a->address}, {"mask", a->prefix}});
            } else if (a->family == AF_INET6) {
                // These addresses are of no use beyond the host or its link. An interface left
                // with no address gets no "ips" member at all.
                if (a->v6_flags & (HOSTINFO_V6_LOOPBACK | HOSTINFO_V6_LINKLOCAL)) continue;
                ips.push_back({{"version", 6}, {"addr", a->address}, {"prefix", a->prefix}});
            }
        }
        if (!ips.empty()) member["ips"] = std::move(ips);
        if (i->valid & HOSTINFO_IFACE_COUNTERS) {
            member["bytes_in"] = i->rx_bytes;
            member["bytes_out"] = i->tx_bytes;
        }
        // Keyed by name, so a second list item with the same name replaces the first. The value is
        // null when the interface gave no hardware address, no addresses and no counters.
        out[i->name] = std::move(member);
    }
    return out;
}

void hostFactsCpu(const hostinfo_cpu_id& id, json& facts) {
    if (id.flags & HOSTINFO_CPU_VENDOR) facts["cpu_vendor"] = id.vendor;
    if (id.flags & HOSTINFO_CPU_MODEL) facts["cpu_model"] = id.model;
    if (id.flags & (HOSTINFO_CPU_SOCKETS | HOSTINFO_CPU_CORES)) {
        // Cores and extra threads are taken as figures per socket, and an unknown factor counts as
        // 1. With 2 sockets, 4 cores and 4 extra threads, cpu_cores is 2 * 4 = 8 and cpu_threads
        // is 2 * (4 + 4) = 16.
        uint64_t sockets = (id.flags & HOSTINFO_CPU_SOCKETS) ? id.sockets : 1;
        uint64_t cores = ((id.flags & HOSTINFO_CPU_CORES) && id.cores > 0) ? id.cores : 1;
        facts["cpu_cores"] = sockets * cores;
        // extra_threads counts only what comes on top of the cores; when it is zero or unknown,
        // cpu_threads is left out instead of repeating cpu_cores.
        if ((id.flags & HOSTINFO_CPU_SIBLINGS) && id.extra_threads > 0)
            facts["cpu_threads"] = sockets * (id.extra_threads + cores);
    }
    if (id.flags & HOSTINFO_CPU_CACHE) facts["cpu_cache"] = id.cache_kb;
}

json collectHostInfo(QvLua& lua) {
    json facts = json::object();
    // The two steps write different keys, so neither overwrites the other. An exception that
    // escapes the first also prevents the second.
    luaFacts(lua, facts);
    nativeFacts(facts);
    return facts;
}
