/*
 * Carries out the commands that register a MySQL or MariaDB server, add, change and delete
 * databases and accounts on it, start a dump and report table statistics. A connect comes first:
 * it stores a server entry holding the connection, the login and the probed flavour, and the
 * database and account commands fail for a server without one. Such a command finds the entry by
 * name, takes a lease on a connection, checks the names, runs its SQL and answers over the server
 * link. The registry, the state of an entry and its statistics login each have their own mutex.
 * Statistics run on a thread and a connection of their own, started by a timer.
 */
#include "client/commands/DatabaseHandler.h"

#include "DB/Connection.h"
#include "DB/DBException.h"
#include "DB/Driver.h"
#include "DB/Row.h"
#include "DB/Statement.h"
#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/Configuration.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "Util/EventWatcherTimer.h"
#include "Util/ExceptionTracer.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "client/commands/MySQLNetwork.h"
#include "client/link/CommandPayload.h"
#include "client/link/CommandReply.h"
#include "client/link/ServerLink.h"
#include "client/transfer/DatabaseTransferClient.h"
#include "common/host/Util.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <stdexcept>

// Guards the map, not the entries in it. Callers of lookup go on using an entry after this mutex
// is released, so an entry may be destroyed only when no command or statistics run uses it any
// more.
std::mutex DatabaseHandler::_registryMutex;
std::map<std::string, std::unique_ptr<DatabaseHandler::DbServer>> DatabaseHandler::_connections;
std::mutex DatabaseHandler::_driverMutex;
std::unique_ptr<DB::Driver> DatabaseHandler::_driver;
// One value shared by all servers: the interval the latest connect with a "stats" member asked
// for. A connect without that member takes it over for a server that has no timer yet.
std::atomic<unsigned> DatabaseHandler::_statsInterval{900};
std::atomic<unsigned> DatabaseHandler::_statsDatabaseSeconds{DatabaseHandler::STATS_DATABASE_SECONDS};
// Names of server variables that probeFlavour copies into the "config" part of the connect reply.
// The comparison is exact, so an entry must be spelled as SHOW VARIABLES prints it.
const std::vector<std::string> DatabaseHandler::_configVariables{"have_ssl"};

namespace {

// An exception's what() may be null, and a null pointer must reach neither a "%s" nor a
// std::string.
const char* textOf(const std::exception& e) {
    const char* text = e.what();
    return text ? text : "";
}

// The text goes in as an argument, not as the format, so a percent sign in a driver message is
// printed as it stands.
void logDriverMessage(const char* text) {
    QV_LOG_NOPOS(Log::ERR, Log::Category::Db, "%s", text ? text : "");
}

// Driver SQL without parameters, run once; secrets never show in errors.
void runDriverSql(DB::Connection& conn, const std::string& sql,
                  const std::vector<std::string>& secrets = {}) {
    // The 0 is the number of placeholders to bind; the text has to be complete, with its values
    // already escaped.
    auto statement = conn.prepare_passthrough("mysql", sql.c_str(), 0, secrets);
    statement->execute();
}

// A member of another type counts as missing: {"host": 5} gives the fallback, not an exception.
// The connect command relies on this for its optional texts.
std::string stringMember(const json& payload, const char* name, const std::string& fallback = "") {
    auto it = payload.find(name);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Database commands answer with task id 0, the user commands with the
// request's; both as protocol version 1 over the queued server link.
void sendReply(const QvcpRequest& request, const json& reply, bool keepTaskId) {
    QvcpPacket packet(request, reply, ".status");
    packet.setVersion(1);
    if (!keepTaskId) packet.setTaskId(0);
    // By now the command has done its work on the database. A reply that cannot be sent is logged,
    // and the changes stay.
    if (!ServerLink::send(packet))
        QV_LOG_NOPOS(Log::ERR, Log::Category::Db, "No server link for the reply of %s",
                     request.getCmd().c_str());
}

// The hosts of all accounts the server's own comparison finds for this login. That may include an
// account whose name differs in trailing spaces, so a caller that needs the exact account also
// asks accountExists.
std::vector<std::string> distinctHosts(DB::Connection& conn, const std::string& login) {
    // Read in full first: the rows' statement must be finished before the
    // accounts are changed on the same connection.
    auto statement = conn.prepare("SELECT DISTINCT host FROM mysql.user WHERE user=:1");
    statement->bindString(login.c_str());
    statement->execute();
    std::vector<std::string> hosts;
    while (DB::Row* row = statement->fetchRow())
        if (!row->isNull(0)) hosts.emplace_back(row->string(0));
    return hosts;
}

// Kept per thread because the driver's setup has to run in each thread that uses it. The
// statistics thread sets it back to false after its cleanup.
thread_local bool threadInitDone = false;

}  // namespace

// ---------------------------------------------------------------- registry

DB::Driver* DatabaseHandler::driver() {
    // Held while the library loads, so two first callers cannot load it twice. _driver is set
    // last: if loading throws, it stays empty and the next call tries again.
    std::lock_guard<std::mutex> lock(_driverMutex);
    if (!_driver) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Loading MySQL driver");
        auto loaded = std::make_unique<DB::Driver>("mysql", (*cfg)["library_path"].c_str());
        const char* version = loaded->getVersion();
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Loaded MySQL driver (%s)", version ? version : "");
        loaded->setLogFunction(&logDriverMessage);
        _driver = std::move(loaded);
    }
    return _driver.get();
}

// To be called on a thread before it opens or uses a connection; repeated calls cost one test. The
// flag is set after the driver call, so a setup that throws is tried again next time.
void DatabaseHandler::threadInit() {
    if (threadInitDone) return;
    driver()->threadInit();
    threadInitDone = true;
}

// Gives null for a name that has not been connected. The registry keeps ownership of the entry.
DatabaseHandler::DbServer* DatabaseHandler::lookup(const std::string& name) {
    std::lock_guard<std::mutex> lock(_registryMutex);
    auto it = _connections.find(name);
    return it == _connections.end() ? nullptr : it->second.get();
}

// Answers false for an unknown server as well. The value is read with the registry locked, so the
// entry cannot be taken out and destroyed during the read.
bool DatabaseHandler::foldsNames(const std::string& name) {
    std::lock_guard<std::mutex> lock(_registryMutex);
    auto it = _connections.find(name);
    return it != _connections.end() && it->second->foldsNames.load();
}

// Swapping the map out first makes later lookups fail and lets the rest run without the registry's
// mutex. Joining a statistics thread under that mutex could deadlock, since the thread's own
// lookup needs it. The timer goes before the thread so that it starts no further run, and the
// connections go last.
void DatabaseHandler::closeConnections() {
    std::map<std::string, std::unique_ptr<DbServer>> servers;
    {
        std::lock_guard<std::mutex> lock(_registryMutex);
        servers.swap(_connections);
    }
    for (auto& [name, server] : servers) {
        server->statsTimer.reset();
        // Its run ends within the bound of the database it asks.
        server->statsStop = true;
        if (server->statsThread.joinable()) server->statsThread.join();
        server->connection.reset();
        server->spare.clear();
    }
}

// Takes two things in order: the turn of the login, then a connection. Commands for one login thus
// run one after the other, which keeps their "does it exist, then create or drop" steps together,
// while different logins run side by side. Waiting for the turn occupies no connection. "shop" and
// "shop  " share a turn; for a login of spaces alone, npos + 1 is 0 and the key is empty.
DatabaseHandler::Lease::Lease(DbServer& server, const std::string& login) : _server(server) {
    // The server compares names with trailing spaces ignored.
    _login = login.substr(0, login.find_last_not_of(' ') + 1);
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        _turn = &server.logins[_login];
        // Counted before waiting, under the server's mutex, so that the present holder of the turn
        // does not erase the entry this lease is about to lock.
        _turn->users++;
    }
    // Locked without the server's mutex. The holder of the turn needs that mutex to give its
    // connection back, so waiting here with it held would block both.
    _turn->mutex.lock();
    Login connect;
    bool opening = false;
    {
        std::unique_lock<std::mutex> lock(server.mutex);
        // Looks for an idle connection first, then for room to open another, and otherwise waits
        // for one to come back. After a wake-up the whole choice is made again, as another lease
        // may have been quicker.
        for (;;) {
            if (server.connection) {
                _connection = std::move(server.connection);
            } else if (!server.spare.empty()) {
                _connection = std::move(server.spare.back());
                server.spare.pop_back();
            } else if (server.open < MAX_CONNECTIONS) {
                // The place is taken before connecting, so leases that open connections at the
                // same moment cannot go past MAX_CONNECTIONS together. The login data is copied
                // because the connect runs outside the mutex.
                server.open++;
                opening = true;
                connect = server.connect;
            } else {
                server.returned.wait(lock);
                continue;
            }
            break;
        }
        // Copied under the same lock as the connection or the place, so flavour, generation and
        // connection belong to the same connect even if another one replaces them later.
        _flavour = server.flavour;
        _generation = server.generation;
    }
    if (!opening) return;
    // A constructor that throws gets no destructor call, so the catch block gives back the place
    // and the turn itself before passing the exception on.
    try {
        _connection = driver()->connect(connect.host.c_str(), "mysql", connect.login.c_str(),
                                        connect.passwd.c_str(), boundedOptions(connect.options).c_str());
        if (!_connection) throw std::runtime_error("connect() failed");
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(server.mutex);
            // A newer connect has already set the count to 1 for its own connection. With 3 open
            // in generation 4 and a connect that made it generation 5, a failed lease of
            // generation 4 must leave that 1 alone.
            if (_generation == server.generation) server.open--;
            server.returned.notify_one();
        }
        releaseTurn();
        throw;
    }
}

// The connection returns to the main place if that is empty, else to the idle list up to
// IDLE_CONNECTIONS; otherwise its place is freed and it is closed. One from an earlier generation
// is not put back, because it may belong to another host or login. The connection is given back
// before the turn, so the next command of this login can find it idle.
DatabaseHandler::Lease::~Lease() {
    {
        std::lock_guard<std::mutex> lock(_server.mutex);
        if (_generation == _server.generation) {
            if (!_server.connection)
                _server.connection = std::move(_connection);
            else if (_server.spare.size() < IDLE_CONNECTIONS)
                _server.spare.push_back(std::move(_connection));
            else
                _server.open--;
        }
        _server.returned.notify_one();
    }
    // One a connect replaced, or one too many idle: closed here, outside
    // the server's mutex.
    _connection.reset();
    releaseTurn();
}

// The count still includes this lease while the turn is unlocked, so the entry cannot vanish in
// between. The last user erases it, which keeps the map down to logins in use.
void DatabaseHandler::Lease::releaseTurn() noexcept {
    _turn->mutex.unlock();
    std::lock_guard<std::mutex> lock(_server.mutex);
    if (--_turn->users == 0) _server.logins.erase(_login);
}

// Connect and dump also need the event loop, which their handlers keep as a pointer: the loop has
// to outlive the routes.
void DatabaseHandler::addRoutes(QvcpRouter& router, EventLoop& loop) {
    EventLoop* l = &loop;
    router.addCmd("QV.db.connect", true,
                  QvcpConnection::JsonHandler([l](QvcpRequest& r, json& p) { connectDb(r, p, *l); }));
    router.addCmd("QV.db.add", true, QvcpConnection::JsonHandler(&DatabaseHandler::addDatabase));
    router.addCmd("QV.db.update", true, QvcpConnection::JsonHandler(&DatabaseHandler::updateDatabase));
    router.addCmd("QV.db.delete", true, QvcpConnection::JsonHandler(&DatabaseHandler::deleteDatabase));
    router.addCmd("QV.db.user.create", true, QvcpConnection::JsonHandler(&DatabaseHandler::createUser));
    router.addCmd("QV.db.user.delete", true, QvcpConnection::JsonHandler(&DatabaseHandler::deleteUser));
    router.addCmd("QV.db.dump", true,
                  QvcpConnection::JsonHandler([l](QvcpRequest& r, json& p) { dump(r, p, *l); }));
}

// Sets flags to true and leaves the others as they are, so it expects a fresh Flavour.
// "10.2.0-MariaDB" sets both flags; "5.7.6" sets alterUserSupported and "5.7.5" does not. A text
// without three leading numbers leaves alterUserSupported false, which selects the older SET
// PASSWORD form.
void DatabaseHandler::applyVersion(const std::string& version, Flavour& flavour) {
    size_t hyphen = version.find('-');
    if (hyphen != std::string::npos && version.size() >= hyphen + 1 + 7 &&
        strncasecmp(version.c_str() + hyphen + 1, "MariaDB", 7) == 0)
        flavour.isMariaDB = true;
    unsigned major = 0, minor = 0, patch = 0;
    if (std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &patch) != 3) return;
    if (flavour.isMariaDB) {
        if (major > 10 || (major == 10 && minor >= 2)) flavour.alterUserSupported = true;
    } else if (major > 5 || (major == 5 && minor > 7) || (major == 5 && minor == 7 && patch >= 6)) {
        flavour.alterUserSupported = true;
    }
}

// The timer is changed on the loop thread, where no timer callback of this
// server can be running at the same time.
void DatabaseHandler::scheduleStatsTimer(EventLoop& loop, const std::string& name, bool replace,
                                         unsigned interval) {
    EventLoop* l = &loop;
    EventWatcherAsync* async = loop.watchAsync(
        [l, name, replace, interval]() {
            // Looked up again by name because the entry may have gone between the trigger and this
            // callback.
            DbServer* server = lookup(name);
            if (!server) return;
            // With replace, a running timer gives way to one with the new interval. Without it a
            // running timer is kept, so a repeated connect does not restart its period.
            if (replace) server->statsTimer.reset();
            if (server->statsTimer) return;
            server->statsTimer.reset(l->watchTimer(
                interval, [name](int) { startStatistics(name); }, true, true));
        },
        true);
    async->trigger();
}

// Connects before it touches the registry, so a failed connect leaves an earlier registration of
// the name as it was. On return `lock` holds the entry's mutex, and the caller keeps it until the
// flavour is known; a lease waiting for the mutex then sees the new connection and its flavour
// together.
DatabaseHandler::DbServer& DatabaseHandler::openServer(const std::string& serverName, const std::string& type,
                                                       const json& payload,
                                                       std::unique_lock<std::mutex>& lock) {
    const std::string host = stringMember(payload, "host");
    const std::string login = stringMember(payload, "login");
    const std::string passwd = stringMember(payload, "passwd");
    const std::string options = stringMember(payload, "options");
    DB::Driver* drv = driver();
    threadInit();
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Db, "Connecting to MySQL: host='%s', user='%s'", host.c_str(),
                 login.c_str());
    std::unique_ptr<DB::Connection> conn =
        drv->connect(host.c_str(), "mysql", login.c_str(), passwd.c_str(), boundedOptions(options).c_str());
    if (!conn) throw std::runtime_error("connect() failed");
    const char* info = conn->getServerInfo();
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Db, "Connected to '%s'", info ? info : "");

    DbServer* server = lookup(serverName);
    if (!server) {
        // try_emplace keeps an entry that another connect of this name inserted since the lookup,
        // and the new one is then dropped. The type is set beforehand because commands can find
        // the entry as soon as it is in the map.
        auto fresh = std::make_unique<DbServer>();
        fresh->type = type;
        std::lock_guard<std::mutex> registry(_registryMutex);
        auto [it, inserted] = _connections.try_emplace(serverName, std::move(fresh));
        server = it->second.get();
        // Nobody else can hold the mutex of an entry not yet published.
        if (inserted) lock = std::unique_lock<std::mutex>(server->mutex);
    }
    // Another connect of this name may have inserted it first: wait for
    // it outside the registry's mutex.
    if (!lock.owns_lock()) lock = std::unique_lock<std::mutex>(server->mutex);
    // Connections of an earlier connect close when their commands end.
    server->connection = std::move(conn);
    server->spare.clear();
    // Kept for the leases, which open further connections with the same data.
    server->connect = Login{host, login, passwd, options};
    // The count restarts at the one connection just stored. The new generation tells leases still
    // out that theirs is no longer counted, and all waiters are woken because there is room again.
    server->open = 1;
    server->generation++;
    server->returned.notify_all();
    return *server;
}

// Needs the entry's mutex held and its connection in place. Each query has its own block, so its
// statement ends before the next one starts on the same connection. Returns the product name and
// the wanted variables for the reply; the rest goes into the entry.
json DatabaseHandler::probeFlavour(DbServer& server) {
    DB::Connection& c = *server.connection;
    Flavour flavour;
    json config = json::object();
    std::string name = "MySQL";
    {
        auto variables = c.prepare_passthrough("mysql", "SHOW VARIABLES", 0);
        variables->execute();
        while (DB::Row* row = variables->fetchRow()) {
            const char* key = row->string(0);
            if (!key) continue;
            const char* value = row->string(1);
            // "0" means the server keeps the case of names; another value means it ignores case. A
            // variable without a value counts as not folding.
            if (std::string(key) == "lower_case_table_names")
                server.foldsNames = value && std::string(value) != "0";
            if (std::string(key) == "version" && value) {
                applyVersion(value, flavour);
                if (flavour.isMariaDB) name = "MariaDB";
            }
            for (const std::string& wanted : _configVariables)
                if (wanted == key) config[wanted] = value ? value : "";
        }
    }
    server.flavour = flavour;
    {
        auto plugins = c.prepare(
            "SELECT PLUGIN_NAME, PLUGIN_STATUS, PLUGIN_TYPE, PLUGIN_TYPE_VERSION FROM "
            "information_schema.plugins "
            "WHERE PLUGIN_TYPE='AUTHENTICATION' AND PLUGIN_STATUS='ACTIVE'");
        plugins->execute();
        while (DB::Row* row = plugins->fetchRow()) {
            if (row->isNull(0)) continue;
            // This plugin is taken whenever it is active; otherwise the flavour keeps its default
            // plugin.
            if (std::string(row->string(0)) == "caching_sha2_password") {
                server.flavour.authPlugin = "caching_sha2_password";
                break;
            }
        }
    }
    // A starting value by product. The real width of the User column replaces it below if the
    // server reports a positive one.
    server.flavour.userNameLimit = server.flavour.isMariaDB ? 80 : 32;
    {
        auto column = c.prepare_passthrough("mysql",
                                            "SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS "
                                            "WHERE TABLE_SCHEMA='mysql' AND TABLE_NAME='user' AND "
                                            "COLUMN_NAME='User'",
                                            0);
        column->execute();
        if (DB::Row* row = column->fetchRow())
            if (!row->isNull(0) && row->int64(0) > 0) server.flavour.userNameLimit = size_t(row->int64(0));
    }
    config["name"] = name;
    return config;
}

namespace {

// Older versions left a stray "%s" before the mask of some account hosts;
// servers without global_priv just refuse it.
void repairLegacyHosts(DB::Connection& conn) {
    for (const char* repair : {"UPDATE mysql.global_priv SET host=REPLACE(host, '%s/', '/') WHERE host LIKE "
                               "'%\\%s/255.255.255.0'",
                               "FLUSH PRIVILEGES"}) {
        try {
            runDriverSql(conn, repair);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace

// The "server" member is read outside the try block, so a failure there leaves as an exception.
// Later failures become a reply with status false and the error text.
void DatabaseHandler::connectDb(QvcpRequest& request, json& payload, EventLoop& loop) {
    const std::string serverName = requiredMember<std::string>(payload, "server");
    const std::string type = stringMember(payload, "type", "mysql");
    json reply{{"server", serverName}};

    // Held from the registration to the reply, so no command of this server
    // runs before its flavour is known.
    std::unique_lock<std::mutex> lock;
    try {
        if (type != "mysql") {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Db, "Database type '%s' not supported right now!",
                         type.c_str());
            throw std::runtime_error("Database type not supported!");
        }
        DbServer& server = openServer(serverName, type, payload, lock);
        reply["config"] = probeFlavour(server);
        {
            // A mutex of its own lets the statistics run and agentLogins read this login without
            // waiting for the entry's mutex, which is held here through all the probing queries.
            std::lock_guard<std::mutex> statsLock(server.statsMutex);
            server.statsLogin = Login{stringMember(payload, "host"), stringMember(payload, "login"),
                                      stringMember(payload, "passwd"), stringMember(payload, "options")};
        }
        reply["status"] = true;

        // A given interval replaces this server's timer and becomes the value for later connects.
        // Timers of other servers keep the period they were started with.
        if (payload.contains("stats")) {
            unsigned interval = indexedMember<unsigned>(payload, "stats");
            _statsInterval = interval;
            scheduleStatsTimer(loop, serverName, true, interval);
        } else {
            scheduleStatsTimer(loop, serverName, false, _statsInterval.load());
        }
        // Still under the entry's mutex: no lease can have taken the main connection out of the
        // entry yet, so the pointer is set.
        repairLegacyHosts(*server.connection);
    } catch (const DB::DBException& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Database Error: %s", textOf(e));
        reply["status"] = false;
        reply["msg"] = textOf(e);
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Unknown Error: %s", textOf(e));
        reply["status"] = false;
        reply["msg"] = textOf(e);
    }
    // Freed before the reply goes out, so commands waiting for this server can go on. It owns
    // nothing if the connect failed before the entry was locked.
    if (lock.owns_lock()) lock.unlock();
    sendCommandReply(request, reply);
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Db, "Done...");
}

// ---------------------------------------------------------------- statements

std::string DatabaseHandler::escape(DB::Connection& conn, const std::string& text) {
    // What needs escaping depends on the character set of the connection, so the result belongs in
    // a statement sent over this same connection.
    return conn.escape(text);
}

namespace {

// What the client library's escape makes of a text whose bytes are all
// whole characters of the connection's character set (control characters
// are refused before).
std::string plainEscape(std::string text) {
    // Backslashes come first. Done after the quotes, this step would double the backslashes just
    // added: a'b would become a\\'b, where the quote ends the literal, instead of a\'b.
    StringUtil::replaceAll("\\", "\\\\", text);
    StringUtil::replaceAll("'", "\\'", text);
    StringUtil::replaceAll("\"", "\\\"", text);
    return text;
}

// The name as the server compares account names: case counts, trailing
// spaces do not.
std::string unpadded(std::string name) {
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

bool isServerAccount(const std::string& login) {
    // User names are case-sensitive: "MySQL" or "public" are a customer's
    // own logins. PUBLIC is the role every account has.
    const std::string name = unpadded(login);
    for (const char* own : {"root", "mariadb.sys", "mysql", "PUBLIC"})
        if (name == own) return true;
    return false;
}

// A UTF-8 character's length from its first byte (1 for a stray byte).
size_t utf8Length(unsigned char lead) {
    return lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
}

// Counts the bytes that are not continuation bytes (binary 10xxxxxx), which is one per character:
// the two bytes 0xc3 0xa9 add one. Unlike DB::Connection::characters it needs no connection.
size_t utf8Characters(const std::string& text) {
    size_t characters = 0;
    for (unsigned char ch : text)
        if ((ch & 0xc0) != 0x80) ++characters;
    return characters;
}

}  // namespace

// Turns a plain name into a grant pattern that matches this name alone: "my_db" becomes "my\_db".
// Each entry must be one whole character. unescapeGrant goes the other way.
std::string DatabaseHandler::escapePattern(const std::vector<std::string>& characters) {
    std::string pattern;
    for (const std::string& ch : characters) {
        // Only a character of its own is a wildcard or an escape: a byte of
        // the same value inside a multibyte character is none, and a
        // backslash put before it would join that character instead.
        if (ch.size() == 1 && (ch[0] == '\\' || ch[0] == '\'' || ch[0] == '%' || ch[0] == '_'))
            pattern += '\\';
        pattern += ch;
    }
    return pattern;
}

// Takes each byte as a character of its own. That suits UTF-8, where no byte of a multibyte
// character has the value of a backslash, quote or wildcard; for other character sets grantPattern
// splits the text by the connection's rules.
std::string DatabaseHandler::escapePattern(const std::string& text) {
    std::vector<std::string> bytes;
    for (char ch : text) bytes.emplace_back(1, ch);
    return escapePattern(bytes);
}

// The server reads the database in a GRANT ... .* as a pattern. Unescaped, a grant on "a_b" would
// also cover "axb".
std::string DatabaseHandler::grantPattern(DB::Connection& conn, const std::string& database) {
    return escapePattern(conn.characters(database));
}

// "my\_db" gives "my_db" with wildcard false, while "my_db" gives the same text with wildcard
// true, because its underscore stands for any character. Whole UTF-8 characters are copied at a
// time; min() keeps one cut off at the end inside the text, and a lone backslash at the end stands
// for itself.
std::string DatabaseHandler::unescapeGrant(const std::string& pattern, bool& wildcard) {
    wildcard = false;
    std::string name;
    for (size_t i = 0; i < pattern.size();) {
        size_t n = std::min(utf8Length(static_cast<unsigned char>(pattern[i])), pattern.size() - i);
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            ++i;
            n = std::min(utf8Length(static_cast<unsigned char>(pattern[i])), pattern.size() - i);
        } else if (pattern[i] == '%' || pattern[i] == '_') {
            wildcard = true;
        }
        name.append(pattern, i, n);
        i += n;
    }
    return name;
}

namespace {

// A database name as the server stores it in its grant tables: UTF-8, where
// no byte of a character can pass for a backslash or a wildcard, and lower
// case where the server keeps names so. The database need not exist yet.
std::string storedDatabaseName(DB::Connection& conn, const std::string& database) {
    const std::string text = "CONVERT('" + DatabaseHandler::escape(conn, database) + "' USING utf8mb3)";
    // The cast to BINARY returns the UTF-8 bytes as they are; otherwise the server would convert
    // the result to the connection's character set.
    auto name = conn.prepare_passthrough(
        "mysql",
        ("SELECT CAST(IF(@@lower_case_table_names = 0, " + text + ", LOWER(" + text + ")) AS BINARY)")
            .c_str(),
        0);
    name->execute();
    DB::Row* row = name->fetchRow();
    // An empty result means the server gave no name. anotherLoginHolds then finds no holder, and
    // checkGrantMatches refuses the grant.
    return row && !row->isNull(0) && row->string(0) ? row->string(0) : "";
}

// Whether a login other than `login` holds a grant on exactly this database
// (a database-wide one, or one on its tables, columns or routines: any of
// them lets that login read or run what lies there). Grants of a pattern with
// wildcards (a backup account's `%`, say) name no database of anyone's.
bool anotherLoginHolds(DB::Connection& conn, const std::string& database, const std::string& login) {
    const std::string stored = storedDatabaseName(conn, database);
    if (stored.empty()) return false;
    const std::string literal =
        "CAST(CONVERT('" + DatabaseHandler::escape(conn, stored) + "' USING utf8mb3) AS BINARY)";
    // mysql.db holds patterns, so there the stored name is matched against the Db column as the
    // pattern. This is a first sieve that also lets real wildcard grants through. The other three
    // tables are compared for equality. Casting both sides to BINARY makes the comparison go by
    // bytes.
    auto statement = conn.prepare_passthrough(
        "mysql",
        ("SELECT CAST(User AS BINARY), CAST(Db AS BINARY) FROM mysql.db WHERE " + literal +
         " LIKE CAST(Db AS BINARY)" +
         std::string(
             " UNION ALL SELECT CAST(User AS BINARY), CAST(Db AS BINARY) FROM mysql.tables_priv WHERE "
             "CAST(Db AS BINARY) = ") +
         literal +
         " UNION ALL SELECT CAST(User AS BINARY), CAST(Db AS BINARY) FROM mysql.columns_priv WHERE "
         "CAST(Db AS BINARY) = " +
         literal +
         " UNION ALL SELECT CAST(User AS BINARY), CAST(Db AS BINARY) FROM mysql.procs_priv WHERE "
         "CAST(Db AS BINARY) = " +
         literal)
            .c_str(),
        0);
    statement->execute();
    while (DB::Row* row = statement->fetchRow()) {
        if (row->isNull(0) || row->isNull(1) || !row->string(0) || !row->string(1)) continue;
        if (row->string(0) == login) continue;
        bool wildcard = false;
        const std::string db = row->string(1);
        // Traced for the stored name "my_db": a row "my_db" is equal at once, a row "my\_db"
        // becomes equal after unescaping with no wildcard seen, and a row "my%" stays different
        // and is passed over.
        if (db == stored || (DatabaseHandler::unescapeGrant(db, wildcard) == stored && !wildcard))
            return true;
    }
    return false;
}

}  // namespace

// Reads back what the server stored for a grant and accepts it if one row for this user and host
// names exactly this database, without wildcards. User and host must come unescaped, since they
// are bound as parameters. If no row fits it throws, and in "QV.db.add" that leads to undoAdd.
void DatabaseHandler::checkGrantMatches(DB::Connection& conn, const std::string& database,
                                        const std::string& user, const std::string& host) {
    // Both as the server stores names (storedDatabaseName).
    const std::string stored = storedDatabaseName(conn, database);
    std::vector<std::string> grants;
    {
        auto statement = conn.prepare_passthrough(
            "mysql", "SELECT CAST(Db AS BINARY) FROM mysql.db WHERE User=? AND Host=?", 2);
        statement->bindString(user.c_str());
        statement->bindString(host.c_str());
        statement->execute();
        while (DB::Row* row = statement->fetchRow())
            if (!row->isNull(0) && row->string(0)) grants.emplace_back(row->string(0));
    }
    for (const std::string& grant : grants) {
        bool wildcard = false;
        if (!stored.empty() && unescapeGrant(grant, wildcard) == stored && !wildcard) return;
    }
    throw std::runtime_error(StringUtil::sprintf("The grant of '%s'@'%s' does not match database '%s'",
                                                 user.c_str(), host.c_str(), database.c_str()));
}

// Refuses names before they reach a statement. Control characters have to be refused here because
// checkNameFits compares with plainEscape, which does not know the library's escapes for them.
// System names are compared in lower case, so "MySQL" is refused like "mysql".
void DatabaseHandler::checkDatabaseName(const std::string& name) {
    if (name.empty()) throw std::runtime_error("Invalid database name: empty");
    // Counted as the server counts them; the connection's own character set
    // has the last word (checkNameFits).
    if (utf8Characters(name) > NAME_CHARACTERS)
        throw std::runtime_error("Invalid database name: longer than 64 characters");
    // Unsigned, so the bytes of multibyte characters count as 0x80 and up and pass. As signed
    // values they would be negative and fail the test for control characters.
    for (unsigned char ch : name)
        if (ch < 0x20 || ch == 0x7f || ch == '`')
            throw std::runtime_error("Invalid database name: '" + name + "'");
    std::string lower;
    for (unsigned char ch : name) lower += char(std::tolower(ch));
    for (const char* reserved : {"mysql", "information_schema", "performance_schema", "sys"})
        if (lower == reserved)
            throw std::runtime_error("Invalid database name: '" + name + "' is a system database");
}

// Members that are not strings pass here and are left to the typed reads later. A deletion by
// database leaves out the login, which checkStoredLogin tests less strictly, so an existing
// account with a line break in its name can still be removed.
void DatabaseHandler::checkAccountTexts(const json& payload, bool withLogin) {
    auto check = [](const json& value, const char* what) {
        if (value.is_string() && StringUtil::hasNulOrLineBreak(value.get_ref<const std::string&>()))
            throw std::runtime_error(std::string("Invalid ") + what + ": holds NUL, CR or LF");
    };
    if (!payload.is_object()) return;
    for (const char* member : {"login", "passwd"})
        if (auto it = payload.find(member); it != payload.end() && (withLogin || it.key() != "login"))
            check(*it, member);
    if (auto it = payload.find("connectfrom"); it != payload.end() && it->is_array())
        for (const json& entry : *it) check(entry, "connectfrom");
}

// For logins about to be created or used; a limit of 0 means no length check. The first test also
// refuses the empty text, so back() below has a character to look at.
void DatabaseHandler::checkLogin(const std::string& login, size_t limit) {
    if (login.find_first_not_of(" \t\v\f") == std::string::npos)
        throw std::runtime_error("Invalid login: empty");
    if (login.back() == ' ') throw std::runtime_error("Invalid login: ends in a space");
    size_t characters = 0;
    for (unsigned char ch : login) {
        // Four-byte sequences: the account tables hold three-byte UTF-8.
        if (ch >= 0xf0)
            throw std::runtime_error("Invalid login: characters outside the Basic Multilingual Plane");
        if ((ch & 0xc0) != 0x80) ++characters;
    }
    if (limit != 0 && characters > limit)
        throw std::runtime_error("Invalid login: longer than " + std::to_string(limit) + " characters");
}

// Looser than checkLogin, because a deletion must reach accounts that could not be created today.
// NUL stays refused: the login is bound as a C string, so "ab", NUL, "c" would be cut to "ab" and
// mean another account.
void DatabaseHandler::checkStoredLogin(const std::string& login) {
    if (login.find('\0') != std::string::npos) throw std::runtime_error("Invalid login: holds NUL");
}

// Adds the limits behind the given options: "a=b" becomes "a=b,lock-wait=N,statement-time=M", and
// empty options start without a comma. The statement time is read anew at each call, so a changed
// value counts from the next run's connection.
std::string DatabaseHandler::statsOptions(const std::string& options) {
    std::string bounded = options;
    if (!bounded.empty()) bounded += ',';
    return bounded + "lock-wait=" + std::to_string(STATS_LOCK_WAIT_SECONDS) +
           ",statement-time=" + std::to_string(_statsDatabaseSeconds.load());
}

// Limits for the connections of commands. The connect and the leases both go through here, so the
// connections a server entry holds are bounded alike.
std::string DatabaseHandler::boundedOptions(const std::string& options) {
    std::string bounded = options;
    if (!bounded.empty()) bounded += ',';
    return bounded + "lock-wait=" + std::to_string(LOCK_WAIT_SECONDS) +
           ",statement-time=" + std::to_string(STATEMENT_SECONDS);
}

// Call checkDatabaseName first. The library also escapes some control characters, which would look
// here like broken characters.
void DatabaseHandler::checkNameFits(DB::Connection& conn, const std::string& name) {
    // The library escapes a byte that starts a character the name does not
    // finish; anything it changes beyond the plain escapes is such a byte.
    if (conn.escape(name) != plainEscape(name))
        throw std::runtime_error(
            "Invalid database name: not whole characters of the connection's character set");
    if (conn.characters(name).size() > NAME_CHARACTERS)
        throw std::runtime_error("Invalid database name: longer than 64 characters");
}

// Returns the reason why a login is off limits, or an empty text if it may be used. Trailing
// spaces are ignored on both sides, as the server does: with an agent login "agent", the login
// "agent " is refused too.
std::string DatabaseHandler::ownAccountReason(const std::string& login,
                                              const std::vector<std::string>& agentLogins) {
    if (isServerAccount(login)) return "Account '" + login + "' belongs to the database server";
    const std::string name = unpadded(login);
    for (const std::string& agent : agentLogins) {
        // An empty login is the operating-system user the agent runs as.
        const std::string own = agent.empty() ? "root" : unpadded(agent);
        if (name == own) return "Account '" + login + "' is the agent's own";
    }
    return "";
}

// Asks the open connection which user it was opened with, so this also holds for a lease whose
// server was connected anew with another login meanwhile. No user on the handle counts as an empty
// login.
void DatabaseHandler::checkNotOwnAccount(DB::Connection& conn, const std::string& login) {
    const std::string own = conn.handle() && conn.handle()->user ? conn.handle()->user : "";
    const std::string reason = ownAccountReason(login, {own});
    if (!reason.empty()) throw std::runtime_error(reason + " and is not changed");
}

// Takes the registry's mutex and then an entry's statsMutex. Code that holds a statsMutex must
// therefore not ask for the registry, or the two could wait for each other.
std::vector<std::string> DatabaseHandler::agentLogins() {
    std::vector<std::string> logins;
    std::lock_guard<std::mutex> registry(_registryMutex);
    for (auto& [name, server] : _connections) {
        std::lock_guard<std::mutex> lock(server->statsMutex);
        logins.push_back(server->statsLogin.login);
    }
    return logins;
}

// The first query finds candidates and the second compares bytes. For "shop " the first may find
// the account "shop", but its GRANTEE 'shop'@'localhost' differs from 'shop '@'localhost', so the
// answer is false.
bool DatabaseHandler::accountExists(DB::Connection& conn, const std::string& user, const std::string& host) {
    if (!userHostExists(conn, user, host)) return false;
    // The server's accounts as it holds them, names unpadded; the texts are
    // compared in the account tables' character set.
    const std::string grantee = "'" + user + "'@'" + host + "'";
    auto statement = conn.prepare_passthrough(
        "mysql",
        ("SELECT 1 FROM information_schema.USER_PRIVILEGES WHERE BINARY GRANTEE = BINARY CONVERT('" +
         escape(conn, grantee) + "' USING utf8mb3) LIMIT 1")
            .c_str(),
        0);
    statement->execute();
    return statement->fetchRow() != nullptr;
}

bool DatabaseHandler::databaseExists(DB::Connection& conn, const std::string& name) {
    auto statement = conn.prepare("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME=:1");
    statement->bindString(name.c_str());
    statement->execute();
    return statement->fetchRow() != nullptr;
}

// Inside backticks a backtick is written twice. Backslashes need no care there, which lets an
// escaped grant pattern pass through unchanged.
std::string DatabaseHandler::quoteName(const std::string& name) {
    std::string quoted = name;
    StringUtil::replaceAll("`", "``", quoted);
    return "`" + quoted + "`";
}

bool DatabaseHandler::userHostExists(DB::Connection& conn, const std::string& user, const std::string& host) {
    auto statement = conn.prepare("SELECT DISTINCT host FROM mysql.user WHERE user=:1 and host=:2");
    statement->bindString(user.c_str());
    statement->bindString(host.c_str());
    statement->execute();
    return statement->fetchRow() != nullptr;
}

// User, host and password must come escaped, since they are put between quotes as they are.
// `hashed` says the password is already in the server's stored form. Without ALTER USER a plain
// password goes through PASSWORD('x'). MySQL takes "WITH plugin BY 'x'" for a plain one and "AS
// 'x'" for a hash; MariaDB takes "BY 'x'" and "WITH plugin USING 'x'".
std::string DatabaseHandler::passwordStatement(const Flavour& flavour, const std::string& user,
                                               const std::string& host, const std::string& password,
                                               bool hashed) {
    std::string account = "'" + user + "'@'" + host + "'";
    if (!flavour.alterUserSupported)
        return "SET PASSWORD FOR " + account + " = " +
               (hashed ? "'" + password + "'" : "PASSWORD('" + password + "')");
    if (!flavour.isMariaDB)
        return "ALTER USER " + account + " IDENTIFIED WITH " + flavour.authPlugin + " " +
               (hashed ? "AS " : "BY ") + "'" + password + "'";
    return "ALTER USER " + account + " IDENTIFIED " +
           (hashed ? "WITH " + flavour.authPlugin + " USING " : std::string("BY ")) + "'" + password + "'";
}

// Expects escaped texts as well. The identification clause follows the same split between MySQL
// and MariaDB as in passwordStatement.
std::string DatabaseHandler::createUserStatement(const Flavour& flavour, const std::string& user,
                                                 const std::string& host, const std::string& password,
                                                 bool hashed, bool requireSsl) {
    std::string identification;
    if (flavour.isMariaDB)
        identification = hashed ? "IDENTIFIED WITH " + flavour.authPlugin + " USING " : "IDENTIFIED BY ";
    else
        identification = "IDENTIFIED WITH " + flavour.authPlugin + " " + (hashed ? "AS " : "BY ");
    return "CREATE USER '" + user + "'@'" + host + "' " + identification + "'" + password + "'" +
           (requireSsl ? " REQUIRE SSL" : "");
}

void DatabaseHandler::setUserPassword(DB::Connection& conn, const Flavour& flavour, std::string user,
                                      std::string host, std::string password, bool hashed) {
    // The statement holds the escaped password, which differs from the raw one as soon as it
    // contains a quote or a backslash. Both forms are named as secrets so that neither shows in an
    // error.
    std::string escaped = escape(conn, password);
    runDriverSql(conn, passwordStatement(flavour, escape(conn, user), escape(conn, host), escaped, hashed),
                 {escaped, password});
}

void DatabaseHandler::createDbUser(DB::Connection& conn, const Flavour& flavour, std::string database,
                                   std::string user, std::string host, std::string password, bool hashed,
                                   bool requireSsl) {
    if (userHostExists(conn, user, host)) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Db, "Database user '%s' already exists", user.c_str());
        return;
    }
    // Tested before CREATE USER, so a name that is refused here leaves no account without a grant.
    checkNameFits(conn, database);
    // The escaped forms go into the SQL text. checkGrantMatches binds its values and would look
    // for the wrong account if it got those.
    const std::string unescapedUser = user, unescapedHost = host;
    std::string escapedPassword = escape(conn, password);
    user = escape(conn, user);
    host = escape(conn, host);
    runDriverSql(conn, createUserStatement(flavour, user, host, escapedPassword, hashed, requireSsl),
                 {escapedPassword, password});
    runDriverSql(conn, "GRANT ALL ON " + quoteName(grantPattern(conn, database)) + ".* TO '" + user + "'@'" +
                           host + "'");
    // The last step confirms that the server understood the pattern as this one database. An
    // exception here comes after the account was made, so the caller has to undo it.
    checkGrantMatches(conn, database, unescapedUser, unescapedHost);
}

// Expects unescaped texts and escapes them itself. The exact lookup comes first, so a login that
// differs from an account in trailing spaces gets an error of its own.
void DatabaseHandler::dropDbUser(DB::Connection& conn, std::string user, std::string host) {
    if (!accountExists(conn, user, host))
        throw std::runtime_error(
            StringUtil::sprintf("Database user '%s'@'%s' does not exist", user.c_str(), host.c_str()));
    runDriverSql(conn, "DROP USER '" + escape(conn, user) + "'@'" + escape(conn, host) + "'");
}

// ---------------------------------------------------------------- commands

namespace {

// The three texts are printf formats: startLog takes the server name and the type, the other two
// take one error text. Their placeholders have to match that.
struct DatabaseCommand {
    const char* startLog;
    const char* dbErrorLog;
    const char* errorLog;
    // The user commands answer with the request's task id.
    bool keepTaskId = false;
    // A driver error also logs the trace of the exception behind it.
    bool traceDbError = false;
};

// A missing or null "connectfrom" means no hosts; an entry that is not a string throws. Every
// entry is read as a network here, including "localhost" and "%", which runMysqlUsers passes
// through untouched.
std::vector<std::string> networkHosts(const json& payload) {
    std::vector<std::string> hosts;
    auto it = payload.find("connectfrom");
    if (it != payload.end() && !it->is_null())
        for (const json& entry : *it) hosts.push_back(MySQLNetwork(entry.get<std::string>()).hostPattern());
    return hosts;
}

}  // namespace

// The frame around the database and account commands: it finds the server, compares the type, runs
// the worker and turns exceptions into a reply. The three members read first are outside the try
// block, so a failure there leaves as an exception. They are added to every reply at the end,
// failures included, so the caller can match it. A registered type other than "mysql" would keep
// the first reply.
static void runDatabaseCommand(QvcpRequest& request, json& payload, const DatabaseCommand& command,
                               json (*worker)(DatabaseHandler::DbServer&, json&)) {
    const std::string serverName = requiredMember<std::string>(payload, "server");
    const std::string type = requiredMember<std::string>(payload, "type");
    const std::string name = requiredMember<std::string>(payload, "name");
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Db, command.startLog, serverName.c_str(), type.c_str());
    json reply{{"status", false}, {"msg", "Unknown database type"}};
    try {
        DatabaseHandler::DbServer* server = DatabaseHandler::lookup(serverName);
        if (!server)
            throw std::runtime_error(StringUtil::sprintf("Database '%s' not connected", serverName.c_str()));
        if (server->type != type) throw std::runtime_error("Database type incompatible!");
        if (server->type == "mysql") reply = worker(*server, payload);
    } catch (const DB::DBException& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Db, command.dbErrorLog, textOf(e));
        if (command.traceDbError) {
            const std::string& trace = ExceptionTracer::getLastExceptionMsg();
            if (!trace.empty())
                QV_LOG_NOPOS(Log::EMERG, Log::Category::Default, "%s", trace.c_str());
            else
                QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "No trace found!");
        }
        reply = json{{"status", false}, {"msg", textOf(e)}};
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Db, command.errorLog, textOf(e));
        reply = json{{"status", false}, {"msg", textOf(e)}};
    }
    reply["server"] = serverName;
    reply["type"] = type;
    reply["name"] = name;
    sendReply(request, reply, command.keepTaskId);
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Db, "Done...");
}

// "external" present in the payload must be an integer an int holds: a
// truth value, a fraction or a larger number would be cut to some other
// setting (2^40 acted as 0) and answer success. Refused with the reason.
static void checkExternal(const json& payload) {
    if (!payload.is_object()) return;
    auto it = payload.find("external");
    if (it == payload.end() || it->is_null()) return;
    const json& value = *it;
    // A truth value is no number to the JSON library and ends here. The callers run this check
    // before runDatabaseCommand, so a refusal leaves as a protocol exception and not as a status
    // reply.
    if (!value.is_number())
        throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "Invalid 'external': a number expected");
    // Whole numbers written as fractions are accepted: 2.0 passes and 2.5 is refused.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d != std::trunc(d))
            throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "Invalid 'external': a whole number expected");
        if (!std::isfinite(d) || d < double(INT32_MIN) || d > double(INT32_MAX))
            throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "Number out of range for 'external'");
        return;
    }
    // The library keeps unsigned and signed integers apart. A large unsigned value read as int64_t
    // could turn negative, so it is compared as unsigned.
    if (value.is_number_unsigned() ? value.get<uint64_t>() > uint64_t(INT32_MAX)
                                   : value.get<int64_t>() < INT32_MIN || value.get<int64_t>() > INT32_MAX)
        throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "Number out of range for 'external'");
}

void DatabaseHandler::addDatabase(QvcpRequest& request, json& payload) {
    checkExternal(payload);
    runDatabaseCommand(request, payload,
                       {"Creating database for server: %s (%s)", "DB Error while creating Database: %s",
                        "Error while creating Database: %s"},
                       &DatabaseHandler::addMysqlDatabase);
}

void DatabaseHandler::updateDatabase(QvcpRequest& request, json& payload) {
    checkExternal(payload);
    runDatabaseCommand(request, payload,
                       {"updating database for server: %s (%s)", "DB Error while updating Database: %s",
                        "Error while updating Database: %s"},
                       &DatabaseHandler::updateMysqlDatabase);
}

void DatabaseHandler::deleteDatabase(QvcpRequest& request, json& payload) {
    runDatabaseCommand(request, payload,
                       {"Deleting database from server: %s (%s)", "DB Error while deleting Database: %s",
                        "Error while deleting Database: %s"},
                       &DatabaseHandler::deleteMysqlDatabase);
}

// The database workers answer a missing member with a reply of their own
// ("missing input"), not with the JSON library's error.
static json missingInput(const char* text) {
    QV_LOG_NOPOS(Log::WARNING, Log::Category::Db, "%s", text);
    return json{{"status", false}, {"msg", "missing input"}};
}

// A database without its account would be left to whoever gets an account
// on it later: what a failed "QV.db.add" made goes again. Each step is tried
// on its own; the command's own error is the answer.
static void undoAdd(DB::Connection& conn, const std::string& createdDatabase, const std::string& login,
                    const std::vector<std::string>& madeHosts) {
    // A host is noted before its account is made, so the account may be missing if CREATE USER
    // itself failed; hence the lookup first.
    for (const std::string& host : madeHosts) {
        try {
            if (DatabaseHandler::userHostExists(conn, login, host))
                DatabaseHandler::dropDbUser(conn, login, host);
        } catch (const std::exception& e) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Db, "Cannot drop the new account of '%s' again: %s",
                         login.c_str(), textOf(e));
        }
    }
    // Empty when the database was there before the command, and then it must stay.
    if (createdDatabase.empty()) return;
    QV_LOG_NOPOS(Log::INFO, Log::Category::Db, "dropping database '%s' again: its account failed",
                 createdDatabase.c_str());
    try {
        runDriverSql(conn, "DROP DATABASE IF EXISTS " + DatabaseHandler::quoteName(createdDatabase));
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Db, "Cannot drop database '%s' again: %s",
                     createdDatabase.c_str(), textOf(e));
    }
}

// Checks run from cheap to costly: first the payload's texts, then what needs the server. Nothing
// is changed until CREATE DATABASE, so a refusal up to there leaves nothing behind. After it, a
// failure is undone by undoAdd.
json DatabaseHandler::addMysqlDatabase(DbServer& server, json& payload) {
    if (!payload.contains("name") || !payload.contains("login") || !payload.contains("passwd"))
        return missingInput(
            "Cannot create database without name, login and passwd (at least one was missing!");
    const std::string name = indexedMember<std::string>(payload, "name");
    const std::string login = indexedMember<std::string>(payload, "login");
    const std::string passwd = indexedMember<std::string>(payload, "passwd");
    const int external = optionalMember<int>(payload, "external", 0);
    const bool hashed = optionalMember<bool>(payload, "hashed", false);
    const bool shared = optionalMember<bool>(payload, "shared", false);
    checkDatabaseName(name);
    checkAccountTexts(payload);
    threadInit();
    Lease lease(server, login);
    // Can be checked only with the lease in hand, as the length limit comes from the server's
    // probed flavour.
    checkLogin(login, lease.flavour().userNameLimit);
    DB::Connection& conn = lease.connection();
    checkNotOwnAccount(conn, login);
    checkNameFits(conn, name);
    // Another customer's database (in whatever case the server folds) is
    // not handed to a new login by a name that happens to match.
    if (!shared && anotherLoginHolds(conn, name, login))
        throw std::runtime_error(StringUtil::sprintf(
            "Database '%s' holds grants of another login; it is shared only when the command says so "
            "(\"shared\": true)",
            name.c_str()));
    // Read before the database is made: an entry that throws then leaves nothing to undo.
    std::vector<std::string> hosts = networkHosts(payload);
    hosts.push_back("localhost");
    // With external 2 and no "connectfrom" the hosts are "%" and "localhost", and only "%" is made
    // with REQUIRE SSL. With 1 the same hosts are used without it, and with 0 "localhost" remains.
    if (external > 0) hosts.push_back("%");
    common::Util::sortUnique(hosts);
    // Has to be asked before the CREATE, which succeeds in both cases. The answer decides whether
    // undoAdd may drop the database.
    const bool existed = databaseExists(conn, name);
    runDriverSql(conn, "CREATE DATABASE IF NOT EXISTS " + quoteName(name));
    // Accounts this command makes (or was making when it failed).
    std::vector<std::string> made;
    try {
        for (const std::string& host : hosts) {
            // Noted before the attempt, because an account may exist already when its GRANT fails.
            // Accounts found in place are not noted, so the undo leaves them alone.
            if (!userHostExists(conn, login, host)) made.push_back(host);
            createDbUser(conn, lease.flavour(), name, login, host, passwd, hashed,
                         host == "%" && external == 2);
        }
    } catch (const std::exception&) {
        undoAdd(conn, existed ? "" : name, login, made);
        throw;
    }
    return json{{"status", true}};
}

// Brings the login's accounts in line with the payload: the localhost account stays, "%" follows
// "external" and the other hosts follow "connectfrom". The database itself is not created or
// changed.
json DatabaseHandler::updateMysqlDatabase(DbServer& server, json& payload) {
    if (!payload.contains("name") || !payload.contains("login"))
        return missingInput("Can't update database without name and login (at least one was missing!");
    const std::string name = indexedMember<std::string>(payload, "name");
    const std::string login = indexedMember<std::string>(payload, "login");
    std::string passwd = optionalMember<std::string>(payload, "passwd", "");
    bool hashed = optionalMember<bool>(payload, "hashed", false);
    const bool passwdGiven = payload.contains("passwd");
    checkDatabaseName(name);
    checkAccountTexts(payload);
    threadInit();
    Lease lease(server, login);
    checkLogin(login, lease.flavour().userNameLimit);
    DB::Connection& conn = lease.connection();
    checkNotOwnAccount(conn, login);
    const Flavour& flavour = lease.flavour();

    // New accounts need a password even if the command has none. The stored hash of the localhost
    // account is used for them, and `hashed` makes the statements pass it on as it is. An empty
    // "passwd" counts as missing for this step.
    if (passwd.empty()) {
        // MySQL's user table lost its Password column in 5.7.6; MariaDB keeps
        // both.
        std::string columns = !flavour.alterUserSupported ? "Password"
                              : flavour.isMariaDB         ? "authentication_string, Password"
                                                          : "authentication_string";
        // The table is named without its schema and so relies on "mysql" being the connection's
        // default database; the query for the "%" account below does the same.
        auto stored = conn.prepare_passthrough(
            "mysql",
            ("SELECT " + columns + " FROM user WHERE User='" + escape(conn, login) + "' AND Host='localhost'")
                .c_str(),
            0);
        stored->execute();
        DB::Row* row = stored->fetchRow();
        if (!row)
            throw std::runtime_error(
                StringUtil::sprintf("Can't update external permissions for database '%s' - no password found "
                                    "for '%s'@'localhost'",
                                    name.c_str(), escape(conn, login).c_str()));
        if (!row->isNull(0)) passwd = row->string(0);
        // With two columns selected the hash may sit in either, so the second is tried if the
        // first is empty or NULL. colCount() guards against reading a second column that was not
        // asked for.
        if (passwd.empty() && flavour.alterUserSupported && stored->colCount() > 1 && !row->isNull(1))
            passwd = row->string(1);
        hashed = true;
    }

    const int external = indexedMember<int>(payload, "external");

    bool anyHost;
    {
        auto statement = conn.prepare("SELECT user FROM user WHERE user=:1 AND host='%'");
        statement->bindString(login.c_str());
        statement->execute();
        anyHost = statement->fetchRow() != nullptr;
    }
    // Acts when the "%" account and "external" disagree: 0 with an account drops it, 1 or 2
    // without one makes it.
    if (external <= 0 && anyHost)
        dropDbUser(conn, login, "%");
    else if (external > 0 && !anyHost)
        createDbUser(conn, flavour, name, login, "%", passwd, hashed, external == 2);

    std::vector<std::string> hosts = networkHosts(payload);
    common::Util::sortUnique(hosts);
    // The list is a finished copy, so accounts can be changed inside the loop. Hosts that already
    // have an account are struck from `hosts`, and what is left is created afterwards. With
    // accounts on localhost, A and B and "connectfrom" B and C, A is dropped, B stays and C is
    // made.
    for (const std::string& host : distinctHosts(conn, login)) {
        if (host == "localhost" || (host == "%" && external != 0)) {
            if (passwdGiven) setUserPassword(conn, flavour, login, host, passwd, hashed);
            continue;
        }
        auto it = std::find(hosts.begin(), hosts.end(), host);
        if (it != hosts.end()) {
            if (passwdGiven) setUserPassword(conn, flavour, login, host, passwd, hashed);
            hosts.erase(it);
        } else {
            dropDbUser(conn, login, host);
        }
    }
    for (const std::string& host : hosts)
        createDbUser(conn, flavour, name, login, host, passwd, hashed, false);
    return json{{"status", true}};
}

// Drops the database first and then cleans up the login. If the login has grants on other
// databases, just the grant for this one goes; otherwise its accounts are dropped.
json DatabaseHandler::deleteMysqlDatabase(DbServer& server, json& payload) {
    if (!payload.contains("name") || !payload.contains("login"))
        return missingInput("Cannot delete database without name and login (at least one was missing!");
    const std::string name = indexedMember<std::string>(payload, "name");
    const std::string login = indexedMember<std::string>(payload, "login");
    checkDatabaseName(name);
    // The false leaves the login out of the line-break check; checkStoredLogin covers it in the
    // next line.
    checkAccountTexts(payload, false);
    checkStoredLogin(login);
    threadInit();
    Lease lease(server, login);
    DB::Connection& conn = lease.connection();
    checkNotOwnAccount(conn, login);
    checkNameFits(conn, name);
    QV_LOG_NOPOS(Log::INFO, Log::Category::Db, "dropping database '%s'", name.c_str());
    runDriverSql(conn, "DROP DATABASE IF EXISTS " + quoteName(name));

    // mysql.db holds the name as the grant wrote it, wildcards escaped.
    const std::string granted = grantPattern(conn, name);
    uint32_t others;
    {
        // Counts the login's grants on other patterns. With rows "a\_b" and "c", deleting "a_b"
        // counts 1 and the accounts stay. With "a\_b" alone it counts 0 and they are dropped.
        auto count = conn.prepare("SELECT COUNT(*) FROM mysql.db WHERE user=:1 AND db <> :2");
        count->bindString(login.c_str());
        count->bindString(granted.c_str());
        count->execute();
        DB::Row* row = count->fetchRow();
        others = row ? row->uint32(0) : 0;
    }
    if (others != 0) {
        QV_LOG_NOPOS(
            Log::INFO, Log::Category::Db,
            "deleting permissions for user '%s' to database '%s' (still in use with other databases)",
            login.c_str(), name.c_str());
        auto remove = conn.prepare("DELETE FROM mysql.db WHERE user=:1 AND db=:2");
        remove->bindString(login.c_str());
        remove->bindString(granted.c_str());
        remove->execute();
        // Finishes the statement before the next one uses the same connection.
        remove.reset();
        // The row was deleted directly from the grant table, so the server goes by the old grant
        // until it reloads its privileges.
        runDriverSql(conn, "FLUSH PRIVILEGES");
    } else {
        // The lookup ignores trailing spaces; only the account of exactly
        // this login goes.
        std::vector<std::string> hosts = distinctHosts(conn, login);
        bool dropped = false;
        for (const std::string& host : hosts) {
            if (!accountExists(conn, login, host)) continue;
            dropDbUser(conn, login, host);
            dropped = true;
        }
        // Accounts were found but none was exactly this login, for instance "shop" for the login
        // "shop ". Finding no account at all counts as success, since there is nothing left to
        // remove.
        if (!hosts.empty() && !dropped)
            throw std::runtime_error(StringUtil::sprintf("Database user '%s' does not exist", login.c_str()));
    }
    return json{{"status", true}};
}

// The accounts of "QV.db.user.create" and "QV.db.user.delete", one per
// "connectfrom" entry.
static json runMysqlUsers(DatabaseHandler::DbServer& server, json& payload, bool create) {
    // Serves both directions. Creation checks the login strictly and reads the password settings;
    // deletion accepts stored logins and leaves the password alone. Hosts are handled in sorted
    // order, and an exception at one ends the command with the earlier ones done.
    const std::string name = requiredMember<std::string>(payload, "name");
    DatabaseHandler::checkAccountTexts(payload, create);
    DatabaseHandler::threadInit();
    const std::string login = requiredMember<std::string>(payload, "login");
    DatabaseHandler::Lease lease(server, login);
    DB::Connection& conn = lease.connection();
    if (create)
        DatabaseHandler::checkLogin(login, lease.flavour().userNameLimit);
    else
        DatabaseHandler::checkStoredLogin(login);
    DatabaseHandler::checkNotOwnAccount(conn, login);
    std::string passwd;
    bool hashed = false, requireSsl = false;
    if (create) {
        passwd = indexedMember<std::string>(payload, "passwd");
        hashed = optionalMember<bool>(payload, "hashed", false);
        requireSsl = optionalMember<bool>(payload, "requireSsl", false);
        DatabaseHandler::checkDatabaseName(name);
    }
    std::vector<std::string> hosts;
    auto it = payload.find("connectfrom");
    if (it != payload.end() && !it->is_null())
        for (const json& entry : *it) {
            std::string text = entry.get<std::string>();
            // "localhost" and "%" are no networks and are used as they are; other texts are turned
            // into the server's host pattern.
            hosts.push_back(text == "localhost" || text == "%" ? text : MySQLNetwork(text).hostPattern());
        }
    common::Util::sortUnique(hosts);
    for (const std::string& host : hosts) {
        if (create)
            DatabaseHandler::createDbUser(conn, lease.flavour(), name, login, host, passwd, hashed,
                                          requireSsl);
        else
            DatabaseHandler::dropDbUser(conn, login, host);
    }
    // Sends "connectfrom" back as it came in, not as the host patterns made from it, or null if it
    // was missing.
    return json{{"status", true},
                {"msg", create ? "OK. User created" : "OK. User deleted"},
                {"login", login},
                {"connectfrom", it != payload.end() ? *it : json()}};
}

// runDatabaseCommand takes a plain function of server and payload, so the direction is fixed in a
// small function for each.
static json createMysqlUsers(DatabaseHandler::DbServer& server, json& payload) {
    return runMysqlUsers(server, payload, true);
}

static json deleteMysqlUsers(DatabaseHandler::DbServer& server, json& payload) {
    return runMysqlUsers(server, payload, false);
}

void DatabaseHandler::createUser(QvcpRequest& request, json& payload) {
    runDatabaseCommand(
        request, payload,
        {"creating database user for server: %s (%s)", "DB Error while creating database user: %s",
         "Error while creating database user: %s", true, true},
        &createMysqlUsers);
}

void DatabaseHandler::deleteUser(QvcpRequest& request, json& payload) {
    runDatabaseCommand(
        request, payload,
        {"deleting database user from server: %s (%s)", "DB Error while deleting database user: %s",
         "Error while deleting database user: %s", true, false},
        &deleteMysqlUsers);
}

// ---------------------------------------------------------------- dump

void DatabaseHandler::sendDumpError(QvcpRequest& request, const std::string& detail, uint32_t random,
                                    int httpStatus) {
    // The number is echoed so the caller can match the error to its request. 0 is the default for
    // a missing member and is left out.
    json reply = commandFailure(detail, httpStatus);
    if (random != 0) reply["random"] = random;
    answerCommandStatus(request, reply);
}

void DatabaseHandler::dump(QvcpRequest& request, json& payload, EventLoop& loop) {
    // Read with a default before the members are checked, so that the error reply can carry it
    // when it is there.
    uint32_t random = optionalMember<uint32_t>(payload, "random", 0);
    // The details of what is missing go to the log, and the caller gets the general text. Failures
    // further down leave as a protocol exception instead.
    if (auto malformed = missingMembers(payload, "dump",
                                        {"random", "database", "host", "username", "password", "compress"})) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "%s", malformed->c_str());
        sendDumpError(request, "Internal error", random, 500);
        return;
    }
    try {
        bool compress = indexedMember<bool>(payload, "compress");
        std::string password = indexedMember<std::string>(payload, "password");
        std::string username = indexedMember<std::string>(payload, "username");
        std::string database = indexedMember<std::string>(payload, "database");
        std::string host = indexedMember<std::string>(payload, "host");
        // An empty user makes the client log in as the agent's own account.
        checkLogin(username, 0);
        // Nor is another login of the server's or the agent's own a way into
        // a customer's database.
        const std::string reason = ownAccountReason(username, agentLogins());
        if (!reason.empty()) throw std::runtime_error(reason + " and is not used for a dump");
        uint32_t taskId = request.getTaskId();
        std::string command = request.getCmd();
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Starting database dump");
        // Hands the work over to a transfer with the command and task id taken from the request.
        // Nothing is answered here when the start succeeds.
        TransferClient::create<DatabaseTransferClient>(command, taskId, random, &loop, host, database,
                                                       username, password, compress);
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Exception while starting database dump: %s",
                     textOf(e));
        throw Qvcp::exception(Qvcp::STATUS_SERVICE_UNAVAILABLE,
                              std::string("Exception while starting database dump: ") + textOf(e));
    }
}

// ---------------------------------------------------------------- statistics

void DatabaseHandler::collectStatistics(const std::string& serverName) {
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Db, "%s",
                 ("Collecting DB statistics for: " + serverName).c_str());
    // This is also the body of a thread, where an exception that got out would end the program.
    // Failures are logged, and the next timer run tries again.
    try {
        DbServer* server = lookup(serverName);
        if (!server)
            throw std::runtime_error(StringUtil::sprintf("Database '%s' not connected", serverName.c_str()));
        Login login;
        {
            // Held just for the copy, so a slow connect with this login keeps neither a new
            // connect nor agentLogins waiting.
            std::lock_guard<std::mutex> lock(server->statsMutex);
            login = server->statsLogin;
        }
        DB::Driver* drv = driver();
        threadInit();
        json stats = json::array();
        time_t started = time(nullptr);
        if (server->type == "mysql") {
            // A connection of the run's own: a customer's lock that holds
            // the query holds no command.
            std::unique_ptr<DB::Connection> conn =
                drv->connect(login.host.c_str(), "mysql", login.login.c_str(), login.passwd.c_str(),
                             statsOptions(login.options).c_str());
            if (!conn) throw std::runtime_error("connect() failed");
            // One database after the other, each bounded on its own: a
            // customer whose statements hold the locks of their tables
            // loses only their own database's figures.
            std::vector<std::string> names;
            {
                // The names are read in full and the statement ends before the queries per
                // database start on the same connection.
                auto statement = conn->prepare_passthrough(
                    "mysql",
                    "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME <> "
                    "'information_schema' AND SCHEMA_NAME <> 'mysql' ORDER BY SCHEMA_NAME",
                    0);
                statement->execute();
                while (DB::Row* row = statement->fetchRow())
                    if (!row->isNull(0)) names.emplace_back(row->string(0));
            }
            for (const std::string& db : names) {
                // Looked at between databases, so that closeConnections waits for the current
                // query at most and not for the whole list.
                if (server->statsStop) break;
                try {
                    // SUM over no rows is NULL, so COALESCE gives a database without tables a row
                    // of zeros. The name is escaped here because it is put into the text and not
                    // bound.
                    auto statement = conn->prepare_passthrough(
                        "mysql",
                        ("SELECT COUNT(TABLE_NAME) AS TABLECOUNT, COALESCE(SUM(TABLE_ROWS), 0) AS TABLEROWS, "
                         "COALESCE(SUM(DATA_LENGTH + INDEX_LENGTH), 0) AS TABLESIZE FROM "
                         "information_schema.TABLES WHERE TABLE_SCHEMA='" +
                         conn->escape(db) + "'")
                            .c_str(),
                        0);
                    statement->execute();
                    DB::Row* row = statement->fetchRow();
                    if (!row) continue;
                    stats.push_back(json{{"db", db},
                                         {"tables", row->int64("TABLECOUNT")},
                                         {"rows", row->int64("TABLEROWS")},
                                         {"size", row->int64("TABLESIZE")}});
                } catch (const std::exception& e) {
                    QV_LOG_NOPOS(Log::WARNING, Log::Category::Db,
                                 "DB statistics for %s: database '%s' skipped: %s", serverName.c_str(),
                                 db.c_str(), textOf(e));
                }
            }
        }
        if (!stats.empty()) {
            // A report missed while the link is down is not worth keeping.
            if (ProtocolClient* client = ServerLink::client())
                client->send(QvcpPacket("MYSQLSTATS", stats, 1), false);
        }
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Db,
                     "Updated MySQL statistics (needed %i seconds, next run in %i seconds)",
                     int(time(nullptr) - started), int(_statsInterval.load()));
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Db, "Error while generating DB Stats for %s: %s",
                     serverName.c_str(), textOf(e));
    }
}

// Called by the timer on the loop thread. The work moves to a thread of its own so that slow
// queries do not hold up the loop.
void DatabaseHandler::startStatistics(const std::string& serverName) {
    DbServer* server = lookup(serverName);
    if (!server) {
        // Logged as a run would log it.
        collectStatistics(serverName);
        return;
    }
    // Tests and sets the flag in one step, so two starts cannot both go on. A run that takes
    // longer than the interval makes the next one drop out rather than queue up.
    if (server->statsRunning.exchange(true)) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Db,
                     "DB statistics for %s skipped: the last run still goes on", serverName.c_str());
        return;
    }
    // The last run has ended (or is just returning).
    if (server->statsThread.joinable()) server->statsThread.join();
    try {
        // The raw pointer holds because closeConnections joins this thread before it destroys the
        // entry. The name is copied, as the caller's string may be gone while the thread runs.
        server->statsThread = std::thread([server, serverName] {
            collectStatistics(serverName);
            // The driver's cleanup must happen on the thread that did the setup. It is skipped if
            // the run failed before threadInit.
            if (threadInitDone) {
                driver()->threadCleanup();
                threadInitDone = false;
            }
            // Cleared last, after the driver's cleanup, so that a next run joins a thread with
            // nothing left to do but return.
            server->statsRunning = false;
        });
    } catch (const std::exception& e) {
        // The thread could not be started, so nobody else would clear the flag, and all later runs
        // would be skipped as still running.
        server->statsRunning = false;
        QV_LOG_NOPOS(Log::ERR, Log::Category::Db, "Error while generating DB Stats for %s: %s",
                     serverName.c_str(), textOf(e));
    }
}
