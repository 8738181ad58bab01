#include "client/commands/DnsZoneHandler.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/Base64.h"
#include "Util/JsonInteger.h"
#include "Util/Log.h"
#include "ZonePush.h"
#include "client/commands/LuaCommand.h"
#include "client/link/CommandPayload.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

using json = nlohmann::json;

namespace {

const char* const kKeyName = "Quelvane";
constexpr uint32_t kDefaultTtl = 3600;
constexpr size_t kMaxTxtPiece = 255;

// A TTL as a 32-bit integer: numbers (wrapping like any narrowing), and a
// boolean as 1 or 0; anything else is a JSON type error.
uint32_t readTtl(const json& v) {
    return static_cast<uint32_t>(jsonIntegerBits<int32_t>(v, "ttl"));
}

uint32_t entryTtl(const json& entry, uint32_t defaultTtl) {
    if (entry.is_object()) {
        auto it = entry.find("ttl");
        if (it != entry.end()) return readTtl(*it);
    }
    return defaultTtl;
}

// A numeric member of a typed entry: JSON numbers only.
std::string number(const json& entry, const char* key) {
    const json& v = entry.at(key);
    if (!v.is_number())
        throw json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
    return std::to_string(jsonInteger(v, key));
}

// Arrays give their elements, objects their values in key order, null
// nothing, anything else itself.
void forEachEntry(const json& value, const std::function<void(const json&)>& f) {
    if (value.is_array() || value.is_object()) {
        for (const auto& e : value) f(e);
    } else if (!value.is_null()) {
        f(value);
    }
}

// Names compare as DNS compares them: letters in either case, with or
// without the final dot. A byte-wise compare would add the asked-for name
// and then delete it as unwanted in the same update.
bool sameName(std::string a, std::string b) {
    for (std::string* s : {&a, &b}) {
        if (!s->empty() && s->back() == '.') s->pop_back();
        for (char& c : *s)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return a == b;
}

void eraseName(json& ns, const std::string& name) {
    if (ns.is_array()) {
        for (auto it = ns.begin(); it != ns.end();)
            it = sameName(requiredString(*it, "data"), name) ? ns.erase(it) : it + 1;
    } else if (ns.is_object()) {
        for (auto it = ns.begin(); it != ns.end();) {
            if (sameName(requiredString(*it, "data"), name))
                it = ns.erase(it);
            else
                ++it;
        }
    }
}

bool isEmpty(const json& value) {
    if (value.is_null()) return true;
    if (value.is_array() || value.is_object()) return value.empty();
    return false;
}

// Existing NS records that the request names again stay untouched; new
// names are added before the unwanted ones go, all in the one update.
void syncNameServers(ZonePush& update, uint32_t defaultTtl, json ns) {
    std::vector<std::string> unwanted;
    for (const auto& record : update.query(rrTypes::NS, update.ownerName())) {
        bool wanted = false;
        forEachEntry(ns, [&](const json& entry) {
            if (sameName(requiredString(entry, "data"), record.data)) wanted = true;
        });
        if (wanted)
            eraseName(ns, record.data);
        else
            unwanted.push_back(record.data);
    }
    if (!isEmpty(ns)) DnsZoneHandler::addRecords(update, defaultTtl, rrTypes::NS, ns);
    for (const auto& name : unwanted) update.delRR(rrTypes::NS, name);
}

// The record text of one entry of a member whose entries are objects.
using Formatter = std::string (*)(const json&);

std::string mxText(const json& e) {
    return number(e, "prio") + " " + requiredString(e, "data");
}
std::string dnskeyText(const json& e) {
    return number(e, "flags") + " " + number(e, "protocol") + " " + number(e, "algorithm") + " " +
           requiredString(e, "data");
}
std::string tlsaText(const json& e) {
    return number(e, "usage") + " " + number(e, "selector") + " " + number(e, "matchtype") + " " +
           requiredString(e, "data");
}
std::string txtEntryText(const json& e) {
    return DnsZoneHandler::txtText(requiredString(e, "data"));
}
std::string caaText(const json& e) {
    return number(e, "flag") + " " + requiredString(e, "property") + " " + requiredString(e, "data");
}
std::string srvText(const json& e) {
    return number(e, "prio") + " " + number(e, "weight") + " " + number(e, "port") + " " +
           requiredString(e, "data");
}
std::string sshfpText(const json& e) {
    return number(e, "algorithm") + " " + number(e, "type") + " " + requiredString(e, "data");
}
std::string dataText(const json& e) {
    return requiredString(e, "data");
}

enum class Kind { Simple, Typed, Single, NameServers };

struct Member {
    const char* name;
    rrTypes type;
    Kind kind;
    Formatter format;
};

// The order in which the members are queued.
const Member kMembers[] = {
    {"a", rrTypes::A, Kind::Simple, nullptr},
    {"aaaa", rrTypes::AAAA, Kind::Simple, nullptr},
    {"mx", rrTypes::MX, Kind::Typed, mxText},
    {"dnskey", rrTypes::DNSKEY, Kind::Typed, dnskeyText},
    {"nsec3param", rrTypes::NSEC3PARAM, Kind::Single, dataText},
    {"tlsa", rrTypes::TLSA, Kind::Typed, tlsaText},
    {"txt", rrTypes::TXT, Kind::Typed, txtEntryText},
    {"cname", rrTypes::CNAME, Kind::Single, dataText},
    {"caa", rrTypes::CAA, Kind::Typed, caaText},
    {"srv", rrTypes::SRV, Kind::Typed, srvText},
    {"sshfp", rrTypes::SSHFP, Kind::Typed, sshfpText},
    {"ns", rrTypes::NS, Kind::NameServers, nullptr},
    {"ptr", rrTypes::PTR, Kind::Simple, nullptr},
};

}  // namespace

void DnsZoneHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("QV.dns.update", true, QvcpConnection::JsonHandler(&DnsZoneHandler::update));
}

void DnsZoneHandler::update(QvcpRequest& request, json& data) {
    json reply = json::object();
    std::string selector;
    if (data.is_object()) {
        for (const char* key : {"server", "id"}) {
            auto it = data.find(key);
            if (it != data.end()) reply[key] = *it;
        }
        auto cmd = data.find("cmd");
        if (cmd != data.end()) selector = cmd->get<std::string>();
    }
    if (selector == "updateSubdomain") {
        // No log line here: what the name server refused goes back as the detail.
        try {
            reply["status"] = updateSubdomain(data);
        } catch (const std::runtime_error& e) {
            reply["status"] = false;
            reply["detail"] = e.what();
        }
    } else {
        copyPresentMember(reply, data, "logposMax");
        callLuaCommand(reply, "QV.dns.update()", QvLua::Ref(workerLua(), "QV")["dns"]["update"],
                       {json(data)});
    }
    sendCommandReply(request, reply);
}

bool DnsZoneHandler::updateSubdomain(json& data) {
    // Decoding stops at the first character outside the alphabet; the name
    // server then refuses the signature made with the shorter secret.
    std::vector<unsigned char> secretBytes;
    Base64::decode(requiredString(data, "key"), secretBytes);
    const std::string secret(secretBytes.begin(), secretBytes.end());
    const std::string& zone = requiredString(data, "zone");
    const std::string& host = requiredString(data, "host");
    uint32_t ttl = kDefaultTtl;
    if (auto it = data.find("ttl"); it != data.end()) ttl = readTtl(*it);

    ZonePush update(zone, host);
    if (auto records = data.find("data"); records != data.end()) {
        if (records->is_object()) queueChanges(update, ttl, *records);
        update.send(ZonePush::Algos::HMAC_MD5, kKeyName, secret);
    } else {
        update.remove(ZonePush::Algos::HMAC_MD5, kKeyName, secret);
    }
    return true;
}

void DnsZoneHandler::queueChanges(ZonePush& update, uint32_t defaultTtl, json& records) {
    for (const Member& m : kMembers) {
        auto it = records.find(m.name);
        if (it == records.end()) continue;
        const json& value = *it;
        if (m.kind == Kind::NameServers) {
            syncNameServers(update, defaultTtl, value);
            continue;
        }
        if (m.kind == Kind::Single) {
            // Read before anything is queued: a bad member changes nothing.
            std::string record = m.format(value);
            update.delRR(m.type, "");
            update.addRR(m.type, entryTtl(value, defaultTtl), record);
            continue;
        }
        update.delRR(m.type, "");
        if (m.kind == Kind::Simple) {
            addRecords(update, defaultTtl, m.type, value);
        } else {
            forEachEntry(value, [&](const json& entry) {
                if (!entry.is_object())
                    throw json::type_error::create(
                        302, std::string("type must be object, but is ") + entry.type_name(), &entry);
                update.addRR(m.type, entryTtl(entry, defaultTtl), m.format(entry));
            });
        }
    }
}

void DnsZoneHandler::addRecords(ZonePush& update, uint32_t defaultTtl, rrTypes type, const json& value) {
    forEachEntry(value, [&](const json& entry) {
        if (entry.is_string()) {
            update.addRR(type, defaultTtl, entry.get_ref<const std::string&>());
        } else if (entry.is_object()) {
            auto data = entry.find("data");
            update.addRR(type, entryTtl(entry, defaultTtl),
                         data == entry.end() ? std::string() : data->get_ref<const std::string&>());
        } else {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Unsupported JSON type in DNS update");
        }
    });
}

std::string DnsZoneHandler::txtText(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    // Every backslash in `escaped` starts a pair; a pair stays in one piece.
    std::string out;
    size_t i = 0;
    const size_t n = escaped.size();
    do {
        const size_t start = i;
        while (i < n) {
            size_t unit = escaped[i] == '\\' ? 2 : 1;
            if (i - start + unit > kMaxTxtPiece) break;
            i += unit;
        }
        if (!out.empty()) out += ' ';
        out += '"';
        out.append(escaped, start, i - start);
        out += '"';
    } while (i < n);
    return out;
}
