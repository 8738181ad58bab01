#include "client/CommandOwner.h"

#include "Socket/Qvcp/QvcpRequest.h"

#include <array>
#include <optional>
#include <string>

namespace {

// The members that name whose a command is, in the order they are looked
// at: the account, then for database commands the server.
constexpr std::array<const char*, 6> NAMES{"username", "user", "account", "login", "server", "host"};

// The string values of the top-level members NAMES, read from a whole
// payload without building it: a member given twice counts with its last
// value, as in the parsed object; a member whose value is no string counts
// as missing.
struct TopLevelNames {
    std::array<std::optional<std::string>, NAMES.size()> values;
    size_t depth = 0;
    int member = -1;

    const std::optional<std::string>& operator[](const char* name) const {
        for (size_t i = 0; i < NAMES.size(); ++i)
            if (std::string(NAMES[i]) == name) return values[i];
        static const std::optional<std::string> none;
        return none;
    }

    // A value at depth 1 ends the member it belongs to.
    bool value(std::optional<std::string> v = std::nullopt) {
        if (depth == 1 && member >= 0) values[member] = std::move(v);
        member = -1;
        return true;
    }
    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(json::number_integer_t) { return value(); }
    bool number_unsigned(json::number_unsigned_t) { return value(); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(); }
    bool string(json::string_t& s) { return value(std::move(s)); }
    bool binary(json::binary_t&) { return value(); }
    bool start_object(std::size_t) {
        value();
        depth++;
        return true;
    }
    bool end_object() {
        depth--;
        return true;
    }
    bool start_array(std::size_t) { return start_object(0); }
    bool end_array() { return end_object(); }
    bool key(json::string_t& k) {
        member = -1;
        if (depth != 1) return true;
        for (size_t i = 0; i < NAMES.size(); ++i)
            if (k == NAMES[i]) member = int(i);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// Reads the names of data, a JSON text; false when it is no JSON object.
bool readNames(const std::vector<uint8_t>& data, TopLevelNames& names) {
    const auto first = data.begin(), last = data.end();
    auto it = first;
    while (it != last && (*it == ' ' || *it == '\t' || *it == '\n' || *it == '\r')) ++it;
    if (it == last || *it != '{') return false;
    try {
        return json::sax_parse(first, last, &names);
    } catch (const std::exception&) {
        return false;
    }
}

// The names of a payload parsed already.
void namesOf(const json& data, TopLevelNames& names) {
    for (size_t i = 0; i < NAMES.size(); ++i) {
        auto it = data.find(NAMES[i]);
        if (it != data.end() && it->is_string()) names.values[i] = it->get<std::string>();
    }
}

}  // namespace

JobOwner CommandOwner::ofPanelCommand(QvcpRequest& request) {
    if (request.getFormat() != QvcpPacket::JSON || request.getData().empty()) return {};
    TopLevelNames names;
    if (request.getData().size() > MAX_PARSED) {
        if (!readNames(request.getData(), names)) return {};
    } else {
        try {
            // Kept in the request: the handler does not parse it again.
            const json& data = static_cast<const QvcpRequest&>(request).getDataJson();
            if (!data.is_object()) return {};
            namesOf(data, names);
        } catch (const std::exception&) {
            // Its handler reports it.
            return {};
        }
    }
    const std::string& cmd = request.getCmd();
    if (cmd.rfind("QV.db.", 0) == 0) {
        // A database command's login is a name the panel picks for her: the
        // commands of one server (which runs them one after another in any
        // case) queue behind each other, and so do the dumps of one host.
        if (names["server"]) return JobOwner{"db-server:" + *names["server"], 1};
        if (names["host"]) return JobOwner{"db-host:" + *names["host"], 1};
    }
    for (const char* field : {"username", "user", "account", "login"}) {
        if (!names[field]) continue;
        const std::string account = "account:" + *names[field];
        if (cmd.rfind("QV.ssh.key.", 0) == 0) return JobOwner{"ssh-keys:" + *names[field], 1, account};
        return JobOwner{account};
    }
    return {};
}

JobOwner CommandOwner::ofLocalRequest(const QvcpRequest& request) {
    try {
        return JobOwner{"uid:" + std::to_string(request.getPeerUid())};
    } catch (const std::exception&) {
        return {};
    }
}
