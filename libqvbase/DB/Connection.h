#pragma once

#include "DB/db.h"

#include <memory>
#include <string>
#include <vector>

namespace DB {

class Pool;
class Statement;

// A handle on one DB_CONN; copies share it through the connection's
// reference count. The last handle closes the connection (or gives it back
// to its pool), first finishing open statements and rolling back a running
// transaction with a log line for each. The count is not atomic: all handles
// on one connection, and its statements, live on one thread at a time, and
// the last handle is destroyed on the thread that used it last.
class Connection {
public:
    Connection();
    explicit Connection(DB_CONN* conn);
    Connection(DB_CONN* conn, Pool* pool);
    Connection(const Connection& other);
    Connection& operator=(const Connection& other);
    ~Connection();

    // Through the driver's log callback; nothing when none is set.
    void log(const char* text);
    const char* getServerInfo();
    unsigned long getServerInfoInt();
    DB_STATS* getStats(DB_STATS* stats);
    int getPoolID();
    uint64_t lastInsertId();

    // Portable SQL, cached per connection. Throws DBException (the error
    // text, the SQL), nested in whatever is being handled.
    std::unique_ptr<Statement> prepare(const char* sql);
    // Driver SQL unchanged. Every non-empty text of secrets is shown as "***"
    // in the exception, in the connection's error text and in log lines.
    std::unique_ptr<Statement> prepare_passthrough(const char* driver, const char* sql, short count,
                                                   const std::vector<std::string>& secrets = {});
    // The text escaped for a quoted literal of this connection, by the
    // client library's rules for its character set. Throws DBException.
    std::string escape(const std::string& text);
    // The text cut into the characters of this connection's character set,
    // as escape() reads them (a byte that starts no whole character stands
    // alone). Only the "mysql" driver has it; throws DBException otherwise
    // and when the connection cannot be opened again.
    std::vector<std::string> characters(const std::string& text);
    // Prepare, execute and finish; a statement without placeholders is not
    // cached. The statement is finished before an exception passes on.
    void exec(const char* sql);
    // Throw with SQL "[BEGIN]", "[COMMIT]", "[ROLLBACK]".
    void begin();
    void commit();
    void rollback();

    DB_CONN* handle() const { return _conn; }

private:
    friend class Pool;
    void drop();

    DB_CONN* _conn;
    Pool* _pool;
};

}  // namespace DB
