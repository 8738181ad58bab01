// The built-in "mysql" driver: the table, loading, connecting and
// transactions. Statements are in MariadbStatement.cpp, columns in
// MariadbColumns.cpp.
#include "DB/MariadbDriver.h"

#include "DB/MysqlSettings.h"
#include "DB/SqlWriter.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace DB {

namespace {
void sleepSeconds(unsigned int seconds) {
    // sleep() returns early on a signal; the rest is slept too.
    while (seconds) seconds = ::sleep(seconds);
}
}  // namespace

void (*mariadbSleep)(unsigned int seconds) = sleepSeconds;

namespace Mariadb {

namespace {

struct Options {
    std::string authPlugin;
    // This connection's own client character set and collation ("charset=",
    // "collation="); empty: none given.
    std::string charset;
    std::string collation;
    std::string socket;
    unsigned int port = 0;
    bool noSecureAuth = false;
    bool strictMode = false;
    bool tls = false;
    bool tlsVerify = false;
    // Session bounds in seconds, set again on every connect; 0: the server's.
    unsigned long lockWait = 0;
    unsigned long statementTime = 0;
    // Seconds a read or write may take; 0 keeps the library's own.
    unsigned long readTimeout = 0;
    // A server that cannot be reached fails the connect at once, and a
    // connection lost under a statement fails that statement.
    bool noRetry = false;
};

// Longest lock wait the servers accept, a year.
constexpr unsigned long maxBoundSeconds = 31536000;
// Longest read time-out: beyond an hour a caller is better off failing.
constexpr unsigned long maxReadTimeoutSeconds = 3600;

bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

void replaceSetting(char*& setting, const std::string& value) {
    std::lock_guard<std::mutex> lock(mysqlSettingsLock);
    std::free(setting);
    setting = strdup(value.c_str());
}

// A decimal option value from 0 to max; 0, or -1 with the reason in the
// connection's error text.
int parseNumber(DB_CONN* conn, const char* option, const std::string& v, unsigned long max,
                unsigned long& value) {
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) {
        db_error_printf(conn, "invalid value '%s' for option '%s' (number expected)", v.c_str(), option);
        return -1;
    }
    errno = 0;
    value = std::strtoul(v.c_str(), nullptr, 10);
    if (errno == ERANGE || value > max) {
        db_error_printf(conn, "invalid value '%lu' for option '%s' (allowed: 0-%lu)", value, option, max);
        return -1;
    }
    return 0;
}

// 0, or -1 with the reason in the connection's error text.
int parseOptions(DB_CONN* conn, Options& o) {
    std::string text = conn->options ? conn->options : "";
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(start, comma - start);
        start = comma + 1;
        if (item.empty()) continue;
        if (startsWith(item, "auth-plugin=")) {
            if (item.size() > 12) o.authPlugin = item.substr(12);
        } else if (startsWith(item, "charset=")) {
            if (item.size() > 8) o.charset = item.substr(8);
        } else if (startsWith(item, "collation=")) {
            if (item.size() > 10) o.collation = item.substr(10);
        } else if (startsWith(item, "socket=")) {
            if (item.size() > 7) o.socket = item.substr(7);
        } else if (startsWith(item, "port=")) {
            unsigned long port = 0;
            if (parseNumber(conn, "port", item.substr(5), 65535, port) != 0) return -1;
            o.port = static_cast<unsigned int>(port);
        } else if (startsWith(item, "lock-wait=")) {
            if (parseNumber(conn, "lock-wait", item.substr(10), maxBoundSeconds, o.lockWait) != 0) return -1;
        } else if (startsWith(item, "statement-time=")) {
            if (parseNumber(conn, "statement-time", item.substr(15), maxBoundSeconds, o.statementTime) != 0)
                return -1;
        } else if (startsWith(item, "read-timeout=")) {
            if (parseNumber(conn, "read-timeout", item.substr(13), maxReadTimeoutSeconds, o.readTimeout) != 0)
                return -1;
        } else if (item == "no-retry") {
            o.noRetry = true;
        } else if (item == "no-secure-auth") {
            o.noSecureAuth = true;
        } else if (item == "strict-mode") {
            o.strictMode = true;
        } else if (item == "tls") {
            o.tls = true;
        } else if (item == "tls-verify-server") {
            o.tls = true;
            o.tlsVerify = true;
        } else {
            db_error_printf(conn, "unknown/unsupported option: '%s'", item.c_str());
            return -1;
        }
    }
    return 0;
}

// The client character set of a connection is its own: the one its options
// name, else utf8mb4 (utf8 after the fall-back for old servers). Another
// connection's options never change how this one escapes.
void setClientOptions(MYSQL* h, const Options& o, const char* charset) {
    unsigned int timeout = o.readTimeout ? static_cast<unsigned int>(o.readTimeout) : 10;
    my.mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (o.readTimeout) {
        my.mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &timeout);
        my.mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    }
    my.mysql_options(h, MYSQL_READ_DEFAULT_FILE, nullptr);
    my.mysql_options(h, MYSQL_READ_DEFAULT_GROUP, "quelvane");
    my_bool off = 0;
    my.mysql_options(h, MYSQL_OPT_RECONNECT, &off);
    my.mysql_options(h, MYSQL_SET_CHARSET_NAME, charset);
    if (o.noSecureAuth) my.mysql_options(h, MYSQL_SECURE_AUTH, &off);
    unsigned int noInfile = 0;
    my.mysql_options(h, MYSQL_OPT_LOCAL_INFILE, &noInfile);
    if (!o.authPlugin.empty()) my.mysql_options(h, MYSQL_DEFAULT_AUTH, o.authPlugin.c_str());
    my_bool enforce = o.tls ? 1 : 0;
    my.mysql_options(h, MYSQL_OPT_SSL_ENFORCE, &enforce);
    my_bool verify = o.tlsVerify ? 1 : 0;
    my.mysql_options(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
}

// The socket to pass when none was given: the handle's own, else the usual
// server locations. /tmp/mysql.sock is never tried: any local user can
// create it and collect the password sent there.
std::string searchSocket(MYSQL* h) {
    const char* own = nullptr;
    if (my.mariadb_get_infov(h, MARIADB_CONNECTION_UNIX_SOCKET, &own) == 0 && own && *own) return own;
    struct stat st;
    for (const char* path :
         {"/var/run/mysqld/mysqld.sock", "/var/run/mysql/mysql.sock", "/var/lib/mysql/mysql.sock"})
        if (stat(path, &st) == 0) return path;
    return "";
}

// The first column of the first row of "SELECT @@name"; false when any step
// fails or the value is NULL.
bool serverVariable(MYSQL* h, const char* name, std::string& value) {
    std::string query = std::string("SELECT @@") + name;
    if (my.mysql_query(h, query.c_str()) != 0) return false;
    MYSQL_RES* res = my.mysql_store_result(h);
    if (!res) return false;
    MYSQL_ROW row = my.mysql_fetch_row(res);
    bool ok = row && row[0];
    if (ok) value = row[0];
    my.mysql_free_result(res);
    return ok;
}

// Old servers (10.2.1 and before) hold utf8mb4 keys only with the large
// prefix settings; without them tables fall back to utf8. The table
// character set is this connect's own when its options name one, else the
// process's. True when the connection itself must fall back to utf8.
bool checkOldServer(DB_CONN* conn, MYSQL* h, unsigned long version, const Options& o) {
    bool charsetSet;
    bool charsetIsMb4 = false;
    {
        std::lock_guard<std::mutex> lock(mysqlSettingsLock);
        const char* tables = !o.charset.empty() ? o.charset.c_str() : _charset;
        charsetSet = tables != nullptr;
        if (charsetSet) charsetIsMb4 = strcasecmp(tables, "utf8mb4") == 0;
        if (charsetSet && version <= 100201 && !charsetIsMb4) _row_format = nullptr;
    }
    if (charsetSet || version > 100201) return false;

    struct Check {
        const char* variable;
        const char* wanted;
        bool applies;
    } checks[] = {
        {"GLOBAL.innodb_file_format", "Barracuda", true},
        {"GLOBAL.innodb_large_prefix", "1", true},
        {"GLOBAL.innodb_file_per_table", "1", version < 100200},
    };
    bool fallBack = false;
    for (const Check& c : checks) {
        if (!c.applies) continue;
        std::string value;
        bool got = serverVariable(h, c.variable, value);
        if (!got || value != c.wanted) {
            const char* shortName = std::strchr(c.variable, '.') + 1;
            db_error_printf(conn, "WARNING: %s='%s'", shortName, got ? value.c_str() : "NULL");
            fallBack = true;
            break;
        }
    }
    if (!fallBack) {
        my.mysql_query(h, "SET SESSION innodb_strict_mode=1");
        return false;
    }
    db_error_printf(conn,
                    "Database too old - falling back to charset 'utf8' and collation 'utf8_unicode_ci'");
    {
        std::lock_guard<std::mutex> lock(mysqlSettingsLock);
        std::free(_charset);
        _charset = strdup("utf8");
        std::free(_collation);
        _collation = strdup("utf8_unicode_ci");
        _row_format = nullptr;
    }
    return true;
}

// The server names utf8 "utf8mb3" since 10.6, the client library either way.
bool sameCharset(const char* client, const std::string& server) {
    auto canonical = [](const char* name) -> std::string {
        return strcasecmp(name, "utf8") == 0 || strcasecmp(name, "utf8mb3") == 0 ? "utf8mb3" : name;
    };
    return strcasecmp(canonical(client).c_str(), canonical(server.c_str()).c_str()) == 0;
}

// The client character set of a connected handle, as the library's escape
// uses it; none when the library cannot say.
const MARIADB_CHARSET_INFO* clientCharset(MYSQL* h) {
    MY_CHARSET_INFO info{};
    if (my.mariadb_get_infov(h, MARIADB_CONNECTION_MARIADB_CHARSET_INFO, &info) != 0) return nullptr;
    const MARIADB_CHARSET_INFO* cs = nullptr;
    if (my.mariadb_get_infov(nullptr, MARIADB_CHARSET_ID, &cs, info.number) != 0) return nullptr;
    return cs && cs->csname ? cs : nullptr;
}

// Values reach SQL through the client library's escape, which is right only
// in the character set the server reads the statement in. A server that does
// not know the set the client asked for (gb18030 on MariaDB 10.11) keeps its
// own without a word, and a backslash the escape put in could then end a
// character there. 0, or -1 with the reason in the connection's error text.
int confirmCharset(DB_CONN* conn, MYSQL* h) {
    const MARIADB_CHARSET_INFO* cs = clientCharset(h);
    if (!cs) {
        db_error_printf(conn, "cannot tell the client's character set");
        return -1;
    }
    std::string client, connection;
    if (my.mysql_query(h, "SELECT @@character_set_client, @@character_set_connection") != 0) {
        db_error_printf(conn, "%s", my.mysql_error(h));
        return -1;
    }
    if (MYSQL_RES* res = my.mysql_store_result(h)) {
        MYSQL_ROW row = my.mysql_fetch_row(res);
        if (row && row[0]) client = row[0];
        if (row && row[1]) connection = row[1];
        my.mysql_free_result(res);
    }
    if (!sameCharset(cs->csname, client) || !sameCharset(cs->csname, connection)) {
        db_error_printf(conn,
                        "the server does not use the character set '%s' of the client "
                        "(character_set_client '%s', character_set_connection '%s')",
                        cs->csname, client.c_str(), connection.c_str());
        return -1;
    }
    return 0;
}

// A connect the server confirmed leaves its table settings behind for the
// translations ("charset=", "collation=").
void applyTableSettings(const Options& o) {
    if (!o.charset.empty()) replaceSetting(_charset, o.charset);
    if (!o.collation.empty()) replaceSetting(_collation, o.collation);
}

void sessionSettings(MYSQL* h, const Options& o) {
    if (!o.strictMode) {
        my.mysql_query(h, "SET SESSION sql_mode=(SELECT REPLACE(@@sql_mode,'STRICT_ALL_TABLES',''))");
        my.mysql_query(h, "SET SESSION sql_mode=(SELECT REPLACE(@@sql_mode,'STRICT_TRANS_TABLES',''))");
    }
    my.mysql_query(h, "SET SESSION sql_mode=(SELECT REPLACE(@@sql_mode,'ONLY_FULL_GROUP_BY',''))");
    // The writer doubles backslashes in string literals; they must mean the
    // same on every server, whatever its configuration.
    my.mysql_query(h, "SET SESSION sql_mode=(SELECT REPLACE(@@sql_mode,'NO_BACKSLASH_ESCAPES',''))");
}

// The bounds of "lock-wait=" and "statement-time=". They are part of the
// connect, so a connection the driver opens again after the server dropped
// it (a KILL, wait_timeout) holds them too: a customer's lock never holds
// the caller for longer. A server that refuses the lock bounds fails the
// connect; one without a statement time (MySQL before 5.7.8) is logged and
// keeps its lock bounds. 0, or -1 with the reason in the connection's
// error text.
int sessionBounds(DB_CONN* conn, MYSQL* h, const Options& o) {
    if (o.lockWait != 0) {
        const std::string seconds = std::to_string(o.lockWait);
        const std::string sql =
            "SET SESSION lock_wait_timeout=" + seconds + ", innodb_lock_wait_timeout=" + seconds;
        if (my.mysql_query(h, sql.c_str()) != 0) {
            db_error_printf(conn, "%s", my.mysql_error(h));
            return -1;
        }
    }
    if (o.statementTime != 0) {
        const char* info = my.mysql_get_server_info(h);
        const bool mariadb = info && strcasestr(info, "MariaDB");
        // MySQL counts milliseconds.
        const std::string sql =
            mariadb ? "SET SESSION max_statement_time=" + std::to_string(o.statementTime)
                    : "SET SESSION max_execution_time=" + std::to_string(o.statementTime * 1000);
        if (my.mysql_query(h, sql.c_str()) != 0) {
            char line[256];
            snprintf(line, sizeof line, "Statement time not bounded: %s", my.mysql_error(h));
            db_drv_log(conn->driver, line);
        }
    }
    return 0;
}

}  // namespace

bool isLost(unsigned int error) {
    return error == 2006 || error == 2013 || error == 2055;
}

void log(DB_CONN* conn, const char* text) {
    char line[256];
    snprintf(line, sizeof line, "%s", text);
    db_drv_log(conn->driver, line);
}

int connect(DB_CONN* conn) {
    if (!my.library) {
        db_error_printf(conn, "MySQL client library not loaded");
        return -1;
    }
    Options o;
    if (parseOptions(conn, o) != 0) return -1;
    const char* password = conn->password;
    int attempts = 0;
    // An old server made this connection fall back to utf8.
    bool utf8 = false;
    for (;;) {
        // A fresh handle for every attempt: a failed one keeps nothing worth reusing.
        MYSQL* h = my.mysql_init(nullptr);
        if (!h) {
            db_error_printf(conn, "mysql_init() failed - out of memory?");
            return -1;
        }
        setClientOptions(h, o, !o.charset.empty() ? o.charset.c_str() : utf8 ? "utf8" : "utf8mb4");
        std::string socket = o.socket.empty() ? searchSocket(h) : o.socket;
        if (my.mysql_real_connect(h, conn->host, conn->user, password, conn->database, o.port,
                                  socket.empty() ? nullptr : socket.c_str(), 0)) {
            unsigned long version = my.mysql_get_server_version(h);
            if (!utf8 && checkOldServer(conn, h, version, o)) {
                // The client escapes in the set it connected with: connect
                // again in utf8 rather than switch the session alone.
                my.mysql_close(h);
                utf8 = true;
                continue;
            }
            if (utf8) my.mysql_query(h, "SET NAMES 'utf8' COLLATE 'utf8_unicode_ci'");
            sessionSettings(h, o);
            if (confirmCharset(conn, h) != 0 || sessionBounds(conn, h, o) != 0) {
                my.mysql_close(h);
                return -1;
            }
            applyTableSettings(o);
            conn->native = h;
            return 0;
        }
        unsigned int error = my.mysql_errno(h);
        if ((error == 2002 || error == 2003 || error == 2006 || error == 2013 || error == 2055) &&
            attempts <= 5 && !o.noRetry) {
            unsigned int wait = 1u << attempts;
            char line[256];
            snprintf(line, sizeof line,
                     "Connection to MySQL server failed, trying again in %i second(s). Error %i: %s",
                     int(wait), int(error), my.mysql_error(h));
            db_drv_log(conn->driver, line);
            my.mysql_close(h);
            mariadbSleep(wait);
            ++attempts;
            continue;
        }
        if (error == 2012 && strcasecmp(o.authPlugin.c_str(), "caching_sha2_password") != 0) {
            o.authPlugin = "caching_sha2_password";
            my.mysql_close(h);
            continue;
        }
        if (error == 1156 && password && (!conn->host || strcasecmp(conn->host, "localhost") == 0)) {
            password = nullptr;
            my.mysql_close(h);
            continue;
        }
        db_error_printf(conn, "%s", my.mysql_error(h));
        my.mysql_close(h);
        return -1;
    }
}

bool noRetry(DB_CONN* conn) {
    const std::string text = conn->options ? conn->options : "";
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (text.compare(start, comma - start, "no-retry") == 0) return true;
        start = comma + 1;
    }
    return false;
}

int reconnectOnDemand(DB_CONN* conn) {
    if (conn->native) return 0;
    log(conn, "Reconnecting to database server...");
    return connect(conn);
}

char* escapeString(DB_CONN* conn, const char* text, size_t length) {
    // The rules are those of the handle the statement will run on.
    if (reconnectOnDemand(conn) != 0) return nullptr;
    if (length > (SIZE_MAX - 1) / 2) {
        db_error_printf(conn, "text too long to escape");
        return nullptr;
    }
    char* out = static_cast<char*>(std::malloc(2 * length + 1));
    if (!out) {
        db_error_printf(conn, "malloc(%lu) failed: %s", static_cast<unsigned long>(2 * length + 1),
                        std::strerror(ENOMEM));
        return nullptr;
    }
    unsigned long n =
        my.mysql_real_escape_string(native(conn), out, text, static_cast<unsigned long>(length));
    if (n == static_cast<unsigned long>(-1)) {
        std::free(out);
        db_error_printf(conn, "cannot escape a text in the connection's character set");
        return nullptr;
    }
    out[n] = '\0';
    return out;
}

int characterLengths(DB_CONN* conn, const char* text, size_t length, std::vector<size_t>& lengths) {
    if (reconnectOnDemand(conn) != 0) return -1;
    const MARIADB_CHARSET_INFO* cs = clientCharset(native(conn));
    if (!cs) {
        db_error_printf(conn, "cannot tell the client's character set");
        return -1;
    }
    lengths.clear();
    const char* end = text + length;
    for (const char* p = text; p < end;) {
        // As the escape reads the text: a byte that starts no whole
        // character stands alone.
        size_t n = cs->char_maxlen > 1 && cs->mb_valid ? cs->mb_valid(p, end) : 0;
        if (n == 0) n = 1;
        lengths.push_back(n);
        p += n;
    }
    return 0;
}

void dropConnection(DB_CONN* conn) {
    db_cache_invalidate(conn);
    if (conn->native) my.mysql_close(native(conn));
    conn->native = nullptr;
    conn->in_transaction = 0;
}

namespace {

int init(DB_DRV* drv, const char* libraryDir, const DB_WRITER*) {
    const char* error = nullptr;
    if (mysqlLibraryLoad(libraryDir, &error) == 0) return 0;
    if (drv->error_buf) {
        snprintf(drv->error_buf, 256, "%s", error ? error : "Unknown error");
        drv->error = drv->error_buf;
    } else {
        drv->error = error;
    }
    return -1;
}

int cleanup(DB_DRV*) {
    mysqlLibraryUnload();
    return 0;
}

int threadInit(DB_DRV*) {
    return my.mysql_thread_init && my.mysql_thread_init() != 0 ? -1 : 0;
}

int threadCleanup(DB_DRV*) {
    if (my.mysql_thread_end) my.mysql_thread_end();
    return 0;
}

const char* name(DB_DRV*) {
    return "MySQL";
}
const char* software(DB_DRV*) {
    return "MariaDB Connector/C";
}
const char* version(DB_DRV*) {
    return my.mysql_get_client_info ? my.mysql_get_client_info() : nullptr;
}

void disconnect(DB_CONN* conn) {
    if (!conn->native) return;
    dropConnection(conn);
}

const char* serverInfo(DB_CONN* conn) {
    return conn->native ? my.mysql_get_server_info(native(conn)) : nullptr;
}

unsigned long serverInfoInt(DB_CONN* conn) {
    return conn->native ? my.mysql_get_server_version(native(conn)) : 0;
}

int begin(DB_CONN* conn) {
    // A connection lost outside a transaction is opened again before one starts.
    if (reconnectOnDemand(conn) != 0) return -1;
    if (my.mysql_autocommit(native(conn), 0) != 0) {
        db_error_printf(conn, "%s", my.mysql_error(native(conn)));
        return -1;
    }
    return 0;
}

int finishTransaction(DB_CONN* conn, bool commit) {
    MYSQL* h = native(conn);
    if (!h) {
        db_error_printf(conn, "Lost connection to MySQL server during transaction - aborting...");
        return -1;
    }
    int rc = commit ? my.mysql_commit(h) : my.mysql_rollback(h);
    if (rc != 0) db_error_printf(conn, "%s", my.mysql_error(h));
    my.mysql_autocommit(h, 1);
    return rc != 0 ? -1 : 0;
}

int commit(DB_CONN* conn) {
    return finishTransaction(conn, true);
}
int rollback(DB_CONN* conn) {
    return finishTransaction(conn, false);
}

uint64_t lastInsertId(DB_CONN* conn) {
    return conn->native ? my.mysql_insert_id(native(conn)) : 0;
}

}  // namespace
}  // namespace Mariadb
}  // namespace DB

using namespace DB::Mariadb;

constinit DB_DRV drv_mariadb = {
    .name = "mysql",
    .handle = nullptr,
    .error = nullptr,
    .error_buf = nullptr,
    .logger = nullptr,
    .init = init,
    .cleanup = cleanup,
    .thread_init = threadInit,
    .thread_cleanup = threadCleanup,
    .get_name = name,
    .get_software = software,
    .get_version = version,
    .dialect = mysqlDialectHook,
    .connect = DB::Mariadb::connect,
    .disconnect = disconnect,
    .server_info = serverInfo,
    .server_info_int = serverInfoInt,
    .prepare = prepare,
    .execute = execute,
    .affected_rows = affectedRows,
    .fetch = fetch,
    .reset = reset,
    .free_stmt = freeStmt,
    .cache_invalidate = invalidate,
    .col_string = colString,
    .col_int32 = colInt32,
    .col_uint32 = colUint32,
    .col_int64 = colInt64,
    .col_uint64 = colUint64,
    .col_float = colFloat,
    .col_double = colDouble,
    .col_datetime = colDatetime,
    .col_decimal = colDecimal,
    .col_is_null = colIsNull,
    .col_type = colType,
    .bind_string = bindString,
    .bind_int32 = bindInt32,
    .bind_uint32 = bindUint32,
    .bind_int64 = bindInt64,
    .bind_uint64 = bindUint64,
    .bind_float = bindFloat,
    .bind_double = bindDouble,
    .bind_datetime = bindDatetime,
    .bind_decimal = bindDecimal,
    .begin = begin,
    .commit = commit,
    .rollback = rollback,
    .last_insert_id = lastInsertId,
};
