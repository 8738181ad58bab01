#include "client/CommandOwner.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "client/CustomerNames.h"
#include "client/commands/CustomerAccount.h"
#include "client/commands/DatabaseHandler.h"

#include <array>
#include <atomic>
#include <optional>
#include <string>

namespace {

// The members that name whose a command is: the account, the database and
// its server, the account or mailbox of account commands, the domain or
// zone of host commands.
constexpr std::array<const char*, 10> NAMES{"username", "user", "account", "login", "server",
                                            "host",     "name", "domain",  "zone",  "database"};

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

// ASCII letters in lower case: a server may fold a database's name, DNS
// folds a domain's.
std::string foldCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// A name not judged yet is of no customer until it is: the loop thread
// never waits for the account database.
bool isCustomerAccount(const std::string& name) {
    // Never destroyed: a lookup that hangs must not hold the process's end.
    static CustomerNames* const names = new CustomerNames(
        [](const std::string& n) { return CustomerAccount::judge(n) == CustomerAccount::Kind::Customer; });
    return names->known(name).value_or(false);
}

std::atomic<CommandOwner::CustomerCheck> customerCheck{isCustomerAccount};

bool isCustomer(const std::string& name) {
    return CustomerAccount::validName(name) && customerCheck.load(std::memory_order_relaxed)(name);
}

}  // namespace

CommandOwner::CustomerCheck CommandOwner::setCustomerCheck(CustomerCheck check) {
    return customerCheck.exchange(check ? check : isCustomerAccount);
}

std::string CommandOwner::domainKey(const std::string& name) {
    std::string key = foldCase(name);
    while (!key.empty() && key.back() == '.') key.pop_back();
    // A site's www name is the site.
    if (key.rfind("www.", 0) == 0) key.erase(0, 4);
    return key;
}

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
    auto startsWith = [&cmd](const char* prefix) { return cmd.rfind(prefix, 0) == 0; };
    // A name whose customer the command itself tells counts for her; else
    // it is one of the group's.
    const std::optional<std::string>& account = names["account"];
    auto byName = [&account](std::string key, unsigned share) {
        if (account && isCustomer(*account)) return JobOwner{std::move(key), share, "account:" + *account};
        return JobOwner{std::move(key), share, {}, UNKNOWN};
    };
    if (startsWith("QV.db.")) {
        // A database's commands queue behind each other (a slow drop holds
        // only that database's turn); its login is a name the panel picks
        // for her. Names differing in letter case are one database only
        // where the server folds them.
        if (names["server"] && names["name"])
            return byName("db:" + *names["server"] + "/" +
                              (DatabaseHandler::foldsNames(*names["server"]) ? foldCase(*names["name"])
                                                                             : *names["name"]),
                          1);
        if (names["server"]) return byName("db-server:" + *names["server"], 1);
        if (names["host"] && names["database"])
            // A dump names a host, not a registered server: its name is kept
            // as given (two dumps of one database only read).
            return byName("db-dump:" + *names["host"] + "/" + *names["database"], 1);
        if (names["host"]) return byName("db-host:" + *names["host"], 1);
    }
    // A web account is a customer's own account: its commands are hers.
    for (const char* named : {"QV.web.addAccount", "QV.web.updateAccount", "QV.web.deleteAccount"})
        if (cmd == named && names["name"]) {
            if (isCustomer(*names["name"])) return JobOwner{"account:" + *names["name"]};
            return JobOwner{"login:" + *names["name"], 0, {}, UNKNOWN};
        }
    // An FTP login's "name" is a name the panel makes for her, not whose it
    // is.
    for (const char* named : {"QV.ftp.add", "QV.ftp.update", "QV.ftp.del"})
        if (cmd == named && names["name"]) return byName("login:" + *names["name"], 0);
    for (const char* field : {"username", "user", "account", "login"}) {
        if (!names[field]) continue;
        const std::string account = "account:" + *names[field];
        if (startsWith("QV.ssh.key.")) return JobOwner{"ssh-keys:" + *names[field], 1, account};
        // Commands that work as the account ("username", "user", "login")
        // refuse one that is no customer's at once; host commands that only
        // name it ("account") do their work whatever it is.
        if (std::string(field) == "account" && !isCustomer(*names[field]))
            return JobOwner{account, 0, {}, UNKNOWN};
        return JobOwner{account};
    }
    // Host commands for a customer name her domain or zone: a mailbox, a
    // DKIM key, a validation file its domain, a DNS change its zone, a
    // virtual host its name.
    for (const char* field : {"zone", "domain"})
        if (names[field] && !domainKey(*names[field]).empty())
            return byName("domain:" + domainKey(*names[field]), 0);
    if ((cmd == "QV.web.vhostConfig" || cmd == "QV.web.disableVhostConfig") && names["name"] &&
        !domainKey(*names["name"]).empty())
        return byName("domain:" + domainKey(*names["name"]), 0);
    return {};
}

JobOwner CommandOwner::ofLocalRequest(const QvcpRequest& request) {
    try {
        return JobOwner{"uid:" + std::to_string(request.getPeerUid())};
    } catch (const std::exception&) {
        return {};
    }
}
