#pragma once

#include "Util/Json.h"
#include "Util/WatcherPtr.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class EventLoop;
class EventWatcherTimer;
class QvcpRequest;
class QvcpRouter;

namespace DB {
class Connection;
class Driver;
}  // namespace DB

// The customer-database commands ("QV.db.*") and the per-server statistics
// report "MYSQLSTATS".
//
// Ownership and threads:
// - _connections maps a server name to its DbServer. Entries are inserted by
//   "QV.db.connect" on job-queue workers and removed only by
//   closeConnections(), which runs on the loop thread once the workers have
//   been joined; so a DbServer found by lookup() stays valid for the whole
//   command. _registryMutex covers only lookup, insertion and the walk of
//   agentLogins(), which takes each server's statsMutex inside it (no path
//   takes them the other way round).
// - A command runs on a connection of its own, leased from its server
//   (Lease) and given back when it ends, so that one database's slow
//   statements hold only that command: commands of other databases run
//   beside it on other connections (up to MAX_CONNECTIONS a server). The
//   commands of one login still run one after another (the Lease holds the
//   login's turn). A DbServer's connections, flavour and connect members are
//   changed and handed out under its mutex, which nothing holds while a
//   statement runs but "QV.db.connect" (until the flavour is known). Every
//   statement on them, and on the statistics connections, gives up after
//   LOCK_WAIT_SECONDS of waiting for a lock and after STATEMENT_SECONDS of
//   running, so a customer's statement that holds a lock keeps no worker
//   for longer. The driver sets these bounds as part of every connect, also
//   when it opens a connection again that the server dropped
//   (boundedOptions). A leased connection is destroyed by the lease's thread
//   when a connect replaced the server's connections meanwhile, or when
//   enough are idle; the others by closeConnections().
// - Statistics runs never take the mutex: each runs on a thread of its own
//   (statsThread, started and joined on the loop thread only) over a
//   connection of its own, made from the copy of the connect members under
//   statsMutex and closed at the end of the run. A run that finds the last
//   one still going (statsRunning) is skipped. closeConnections() joins the
//   threads before any DbServer goes.
// - A DbServer's statsTimer is created, replaced and deleted on the loop
//   thread only: "QV.db.connect" hands the change over with an async watcher,
//   so a timer is never deleted from another thread while its callback may
//   run, nor from inside its own callback.
// - _driver is created once, under _driverMutex, and lives until exit.
class DatabaseHandler {
public:
    // What the account statements depend on; one per server, since one host
    // may run servers of both kinds.
    struct Flavour {
        bool isMariaDB = false;
        bool alterUserSupported = false;
        std::string authPlugin = "mysql_native_password";
        // Characters the server keeps of a user name.
        size_t userNameLimit = 32;
    };

    // What the statistics connect with.
    struct Login {
        std::string host, login, passwd, options;
    };

    struct DbServer {
        std::string type;
        std::mutex mutex;
        // Under mutex: the last connect's connection while no command has
        // it, further idle ones, what connections are opened with, how many
        // of this connect's are open, which connect they belong to, and the
        // logins commands use now.
        std::unique_ptr<DB::Connection> connection;
        std::vector<std::unique_ptr<DB::Connection>> spare;
        Login connect;
        unsigned open = 0;
        uint64_t generation = 0;
        std::condition_variable returned;
        struct LoginTurn {
            std::mutex mutex;
            unsigned users = 0;
        };
        std::map<std::string, LoginTurn> logins;
        // Loop thread only (see above).
        WatcherPtr<EventWatcherTimer> statsTimer;
        Flavour flavour;
        std::mutex statsMutex;
        Login statsLogin;
        // Loop thread only (see above).
        std::thread statsThread;
        std::atomic<bool> statsRunning{false};
        // Set by closeConnections: a run asks no further database.
        std::atomic<bool> statsStop{false};
        // The server folds names' letter case (lower_case_table_names not 0),
        // as its last connect found.
        std::atomic<bool> foldsNames{false};
    };

    // A command's connection and the login's turn, for as long as the
    // command runs. The turn is taken first, so a command waiting for the
    // login's earlier one holds no connection. Throws the driver's errors
    // when a connection must be opened and cannot be. One thread.
    class Lease {
    public:
        Lease(DbServer& server, const std::string& login);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        DB::Connection& connection() { return *_connection; }
        const Flavour& flavour() const { return _flavour; }

    private:
        void releaseTurn() noexcept;
        DbServer& _server;
        std::string _login;
        DbServer::LoginTurn* _turn = nullptr;
        std::unique_ptr<DB::Connection> _connection;
        Flavour _flavour;
        uint64_t _generation = 0;
    };

    // Connections a server's commands may have open at once, and of those
    // kept while idle.
    static constexpr unsigned MAX_CONNECTIONS = 16, IDLE_CONNECTIONS = 4;
    static constexpr unsigned LOCK_WAIT_SECONDS = 5;
    // Characters the server allows in a database name.
    static constexpr size_t NAME_CHARACTERS = 64;
    static constexpr unsigned STATEMENT_SECONDS = 60;
    // A statistics run asks each database on its own, for at most this
    // long, and waits at most STATS_LOCK_WAIT_SECONDS for each table a
    // customer's statement holds: a database that does not answer in time
    // is left out of the report (and named in the log).
    static constexpr unsigned STATS_DATABASE_SECONDS = 10;
    static constexpr unsigned STATS_LOCK_WAIT_SECONDS = 1;
    // The per-database bound of later runs (tests shorten it).
    static void setStatsDatabaseSeconds(unsigned seconds) { _statsDatabaseSeconds = seconds; }

    // Registers the "QV.db." commands on the server router, all queued.
    static void addRoutes(QvcpRouter& router, EventLoop& loop);

    static void connectDb(QvcpRequest& request, json& payload, EventLoop& loop);
    static void addDatabase(QvcpRequest& request, json& payload);
    static void updateDatabase(QvcpRequest& request, json& payload);
    static void deleteDatabase(QvcpRequest& request, json& payload);
    static void createUser(QvcpRequest& request, json& payload);
    static void deleteUser(QvcpRequest& request, json& payload);
    static void dump(QvcpRequest& request, json& payload, EventLoop& loop);
    static void sendDumpError(QvcpRequest& request, const std::string& detail, uint32_t random,
                              int httpStatus);

    // One statistics run for the named server ("MYSQLSTATS") on a connection
    // of its own; failures are logged. Any thread; blocks while it queries.
    static void collectStatistics(const std::string& serverName);
    // The statistics timer's callback: collectStatistics on a thread of its
    // own, or nothing (logged) while the server's last run still goes on.
    // Loop thread; never throws.
    static void startStatistics(const std::string& serverName);

    // Deletes every server's timer and connection, after waiting for its
    // statistics run. Loop thread, after the job-queue workers have been
    // joined.
    static void closeConnections();

    // Reads a "version" value into the flavour (MariaDB, ALTER USER).
    static void applyVersion(const std::string& version, Flavour& flavour);

    // The account statements; the caller holds the server's mutex.
    static bool userHostExists(DB::Connection& conn, const std::string& user, const std::string& host);
    static void setUserPassword(DB::Connection& conn, const Flavour& flavour, std::string user,
                                std::string host, std::string password, bool hashed);
    static void createDbUser(DB::Connection& conn, const Flavour& flavour, std::string database,
                             std::string user, std::string host, std::string password, bool hashed,
                             bool requireSsl);
    // Throws std::runtime_error "Database user '%s'@'%s' does not exist"
    // when accountExists is false.
    static void dropDbUser(DB::Connection& conn, std::string user, std::string host);
    // Whether the server has a database of this name (compared exactly).
    static bool databaseExists(DB::Connection& conn, const std::string& name);

    // Their texts, from values already escaped.
    static std::string passwordStatement(const Flavour& flavour, const std::string& user,
                                         const std::string& host, const std::string& password, bool hashed);
    static std::string createUserStatement(const Flavour& flavour, const std::string& user,
                                           const std::string& host, const std::string& password, bool hashed,
                                           bool requireSsl);

    // The text escaped for a quoted literal on this connection, by the
    // client library's rules for the connection's character set: a
    // backslash put before a quote is never read as the last byte of a
    // multibyte character. Throws DB::DBException.
    static std::string escape(DB::Connection& conn, const std::string& text);
    // Backslash, single quote, "%" and "_" escaped where they are characters
    // of their own, for a database name the grants compare as a pattern:
    // the name's characters in the connection's character set, or its bytes.
    static std::string escapePattern(const std::vector<std::string>& characters);
    static std::string escapePattern(const std::string& text);
    // The grant pattern of a database name, built from its characters in the
    // connection's character set (a gbk character may end in the byte of
    // "_" or a backslash). Throws DB::DBException.
    static std::string grantPattern(DB::Connection& conn, const std::string& database);
    // A grant pattern as the server stores it (UTF-8) with its escapes
    // undone; wildcard tells whether an unescaped "%" or "_" was in it.
    static std::string unescapeGrant(const std::string& pattern, bool& wildcard);
    // Throws std::runtime_error "The grant of '%s'@'%s' does not match
    // database '%s'" unless the account (unescaped user and host) holds a
    // grant whose pattern names exactly that database (its name as the
    // server stores it) and no other.
    static void checkGrantMatches(DB::Connection& conn, const std::string& database, const std::string& user,
                                  const std::string& host);
    // Throws std::runtime_error for a database name whose last bytes the
    // connection's character set would read together with the backtick
    // after it, or that has more than NAME_CHARACTERS characters in that set.
    static void checkNameFits(DB::Connection& conn, const std::string& name);
    // Why no command may use this login, or "": the server's own accounts
    // (root, mariadb.sys, mysql, PUBLIC, compared as the server compares
    // user names: case-sensitive, trailing spaces ignored) and the logins the
    // agent connects with (an empty one is root).
    static std::string ownAccountReason(const std::string& login,
                                        const std::vector<std::string>& agentLogins);
    // Throws std::runtime_error for the server's own accounts and the login
    // the agent connects with: no command changes or drops them.
    static void checkNotOwnAccount(DB::Connection& conn, const std::string& login);
    // The logins of every registered server. Any thread.
    static std::vector<std::string> agentLogins();
    // Whether the server has the account of exactly these bytes: it compares
    // names with trailing spaces ignored, so "u " would also name "u".
    static bool accountExists(DB::Connection& conn, const std::string& user, const std::string& host);
    // Throws std::runtime_error for a database name no statement may carry.
    static void checkDatabaseName(const std::string& name);
    // Throws std::runtime_error when the payload's "login", "passwd" or a
    // "connectfrom" entry holds NUL, CR or LF: a statement would be cut at
    // the NUL after the database was made, and the password's mask in error
    // texts would miss. Members that are absent or of another type are left
    // to their readers. Without withLogin the login is left out: a delete
    // takes any login the server has (see checkStoredLogin).
    static void checkAccountTexts(const json& payload, bool withLogin = true);
    // Throws std::runtime_error for a login no account may have: empty or
    // only white space (the anonymous account), ending in a space (the
    // server compares names padded, so "u " would be the account "u"), with
    // characters outside the Basic Multilingual Plane, or longer than limit
    // characters (0: no length check).
    // These guard the accounts the commands make. Earlier versions made
    // such accounts (the anonymous ''@'localhost' among them), so a delete
    // takes any login, quoted exactly; it refuses only a NUL, which no
    // statement could carry whole (checkStoredLogin).
    static void checkLogin(const std::string& login, size_t limit);
    static void checkStoredLogin(const std::string& login);
    // The driver options of every agent connection: the panel's, with the
    // lock-wait and statement-time bounds, which the driver sets again on
    // each reconnect.
    static std::string boundedOptions(const std::string& options);
    // The options of a statistics run's connection: its own bounds.
    static std::string statsOptions(const std::string& options);
    // The name between backticks, backticks doubled.
    static std::string quoteName(const std::string& name);

    static unsigned statsInterval() { return _statsInterval.load(); }
    // The registered server, or null. Any thread.
    static DbServer* lookup(const std::string& name);
    // Whether the registered server folds the letter case of database names
    // (false for a server not registered): names differing only in case are
    // one database there, and two elsewhere. Any thread.
    static bool foldsNames(const std::string& name);
    // Loads the driver on first use (throws DB::DBException when it cannot).
    static DB::Driver* driver();
    // The calling thread's driver initialisation, once per thread.
    static void threadInit();

private:
    static void scheduleStatsTimer(EventLoop& loop, const std::string& name, bool replace, unsigned interval);
    // The steps of "QV.db.connect". openServer connects with the payload's
    // "host", "login", "passwd" and "options", registers the server under
    // serverName (or finds it) and gives it the new connection; the server's
    // mutex is held in lock from then on. probeFlavour reads the server's
    // version and authentication plugin into its flavour and returns the
    // reply's "config". Both throw the driver's errors.
    static DbServer& openServer(const std::string& serverName, const std::string& type, const json& payload,
                                std::unique_lock<std::mutex>& lock);
    static json probeFlavour(DbServer& server);

    // Refuses a database on which another login holds a grant (the server's
    // own folding of names counted) unless the payload says "shared": true.
    static json addMysqlDatabase(DbServer& server, json& payload);
    static json updateMysqlDatabase(DbServer& server, json& payload);
    static json deleteMysqlDatabase(DbServer& server, json& payload);

    static std::mutex _registryMutex;
    static std::map<std::string, std::unique_ptr<DbServer>> _connections;
    static std::mutex _driverMutex;
    static std::unique_ptr<DB::Driver> _driver;
    static std::atomic<unsigned> _statsInterval;
    static std::atomic<unsigned> _statsDatabaseSeconds;
    static const std::vector<std::string> _configVariables;
};
