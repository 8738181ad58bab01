#pragma once

#include "LocalSubmit.h"

#include "Util/EventWatcherTimer.h"
#include "Util/Json.h"
#include "Util/WatcherPtr.h"

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

class EventLoop;

namespace DB {
class Connection;
class Statement;
}  // namespace DB

// One user's limits and the sum of its counted mails.
struct UserStats {
    std::string user;
    int32_t interval1 = 0;
    int32_t limit1 = 0;
    int32_t interval2 = 0;
    int32_t limit2 = 0;
    int64_t sum = 0;
};

// The policy daemon's object: the limits database (tables USERS, STATS and
// QVPOLICYD, schema version 3), its store operations, the periodic clean-up
// of old counts and the policy check.
//
// Threads: built and opened in the supervisor before the worker is forked;
// in the worker every member runs on the single loop thread, so checks,
// agent commands and the clean-up never overlap (the read-decide-write
// sequences rely on that and use no transaction).
class QVPolicyD {
public:
    // Results of checkPolicy.
    // TOO_MANY: a local mail to more recipients than her limits have room
    // for now (only checkLocalMail answers it; nothing was counted).
    enum Result : int { ALLOWED = 0, REJECTED = 1, NO_USER = 2, DB_ERROR = 3, TOO_MANY = 4 };

    // Sends one message to the agent; false only when the link's socket is
    // closed (a message held until the link is up counts as sent).
    typedef std::function<bool(const std::string& cmd, const json& data)> Sender;

    QVPolicyD() = default;
    ~QVPolicyD();
    QVPolicyD(const QVPolicyD&) = delete;
    QVPolicyD& operator=(const QVPolicyD&) = delete;

    // A database server that could not be reached at all (the pool's first
    // connection failed): a passing fault, which the worker retries.
    class Unreachable : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Initialises the process-wide pool from the configuration (SQLite with
    // "create"), creates a missing schema, upgrades an old one and makes the
    // changes of later versions it can (migrate). Throws ConfigError for a
    // driver that does not load or an SQLite file that does not open,
    // Unreachable for a server that does not answer, else DB::DBException or
    // std::runtime_error with the step's text.
    void openDatabase();
    // Whether openDatabase succeeded in this process (or its parent).
    bool databaseOpen() const { return _open; }
    // Delays between the worker's attempts to open a database that was away
    // at the start: doubling from the first to the last, then the last.
    static constexpr double FIRST_RETRY_SECONDS = 1;
    static constexpr double LAST_RETRY_SECONDS = 30;
    // A pooled connection, or none while there is no pool (the database has
    // not been opened yet) or none can be had; never throws.
    static std::optional<DB::Connection> tryConnection();
    // The pool alone, SQLite with or without "create"; ConfigError when the
    // driver does not load.
    static void initPool(bool create);
    // A pooled connection; an SQLite file that does not open is a
    // ConfigError, a server that does not answer a std::runtime_error, both
    // naming the database.
    static DB::Connection connect();
    // The six creation statements, each by itself. Throws std::runtime_error
    // "<step text>: <database message>"; statements already run stay.
    void createSchema(DB::Connection& conn);
    // Brings version 1 or 2 to 3, one transaction per step; other versions
    // stay as they are. Throws std::runtime_error with the database message.
    void upgradeSchema(DB::Connection& conn, int32_t& version);
    // With the "mysql" driver: the name columns get their character set's
    // binary collation that pads nothing ("_nopad_bin" where the server has
    // one, else "_bin") where they have another (tables of earlier
    // versions), so that names differing in case, accents or trailing
    // blanks stay apart. False when the change failed (a right the account
    // lacks, a lock), with why naming what is left and the right it needs.
    static bool binaryNames(DB::Connection& conn, std::string& why);
    // The index on STATS's time that the clean-up's range needs; false as
    // for binaryNames.
    static bool timeIndex(DB::Connection& conn, std::string& why);
    // The changes of later versions that need more than the rights to read
    // and write rows: the daemon works without them and makes them at a
    // later clean-up once it can. True when none is left; what failed is
    // logged at WARNING once a process, then at DEBUG. Never throws.
    bool migrate(DB::Connection& conn);

    // Arms the clean-up (every 60 s) on the worker's loop; the clock
    // reference of the first run is the one taken when the database was
    // opened. A failed run (a locked database above all) is logged and
    // tried again at the next tick. A database that was not opened yet is
    // opened from here, with delays from FIRST_RETRY_SECONDS doubling up to
    // LAST_RETRY_SECONDS (the first attempt after firstRetry seconds).
    void start(EventLoop& loop, double seconds = 60.0, double firstRetry = FIRST_RETRY_SECONDS);
    // How long a statement of the worker waits for another process's lock
    // before it fails: the loop thread serves every client, so a lock held
    // elsewhere must cost a temporary answer, not a stall.
    static constexpr int WORKER_BUSY_MS = 200;
    // Sets that wait on conn (SQLite only; other drivers keep theirs).
    static void setBusyTimeout(DB::Connection& conn, int milliseconds);
    // Stops and deletes the clean-up and retry timers, if any.
    void stop();

    // True for a name that can be bound as text: SQL text ends at a NUL, so
    // "victim\0-attacker" would be counted against "victim".
    static bool validName(const std::string& name);
    // True for a name that may be stored as a key: not empty, and no control
    // character or line separator (Log::hasControl), which would forge rows
    // of the dump and lines of a log reader.
    static bool storableName(const std::string& name);
    // Binds name as the next text parameter; std::invalid_argument when it
    // is not validName.
    static void bindName(DB::Statement& stmt, const std::string& name);

    // Whether user may send one more mail; with counting, the mail is
    // counted (allowed) or the rejection recorded, and changes of the blocked
    // flag go to the agent. limit and interval name the deciding pair on
    // REJECTED, else -1. Database errors give DB_ERROR, never an exception; a
    // name that is not validName gives NO_USER.
    int checkPolicy(DB::Connection& conn, const std::string& user, bool counting, int32_t& limit,
                    int32_t& interval);
    // The same without a connection (conn null: none could be had): DB_ERROR
    // for every name that would reach the database. systemSubmitter: whether
    // the login is root's or a system account's, when the peer's uid tells
    // (else its name does).
    int checkPolicy(DB::Connection* conn, const std::string& user, bool counting, int32_t& limit,
                    int32_t& interval, std::optional<bool> systemSubmitter = std::nullopt);

    // A mail submitted on this host, seen by the milter once postfix took
    // it: login (of the submitting uid) sends it to recipients. Allowed: all
    // of them are counted, and a login that is now at her limit goes into
    // local_submit_map before this returns, so her next sendmail is refused.
    // REJECTED (she was at her limit already), TOO_MANY (more recipients
    // than she has room for; nothing counted) and DB_ERROR for a login under
    // limits mean: hold the mail; NO_USER: no limits, take it.
    int checkLocalMail(DB::Connection* conn, const std::string& login, bool systemSubmitter,
                       int64_t recipients);
    // Rewrites local_submit_map from the database: the local logins at
    // their limit. Called at the start and when limits change; the
    // clean-up asks again only for the logins in it (expireOnly), which
    // lets a login whose window freed up send again without a check of
    // every login each minute.
    void refreshSubmitMap(DB::Connection& conn, bool expireOnly = false);
    // After "policy.set" or "policy.remove" of key: only that key is asked
    // again, so a change costs one check whatever the number of logins.
    void refreshSubmitKey(DB::Connection& conn, const std::string& key, bool removed);
    const LocalSubmit::State& submitState() const { return _submit; }

    // One pair of a user's limits: a window in minutes and the mails it
    // allows. A negative window with a positive limit disables the account;
    // a limit of 0 or less ignores the pair.
    struct LimitPair {
        int32_t interval = -1;
        int32_t limit = -1;
    };
    // The pairs of the matched row; the second is read only when the first
    // does not reject by itself.
    struct Limits {
        LimitPair first;
        std::optional<LimitPair> second;
    };
    // Mails counted in each pair's window.
    struct Counts {
        int64_t first = 0;
        int64_t second = 0;
    };
    enum class Reason { NONE, DISABLED, LIMIT_REACHED };
    struct Decision {
        Result result = ALLOWED;
        Reason reason = Reason::NONE;
        // The pair that rejected; -1/-1 for an allowed mail.
        LimitPair deciding;
        // Start of the STATS bucket an allowed mail is counted in: the
        // smaller window, at least a minute, is its width.
        int64_t bucket = 0;
    };
    // The decision on one mail, from what was read at now (seconds since the
    // epoch). Without a second pair an allowed mail's bucket follows the
    // first window alone.
    static Decision decide(const Limits& limits, const Counts& counts, int64_t now);
    // True when the first pair rejects whatever the second says.
    static bool firstPairRejects(const Limits& limits, const Counts& counts);

    // Store operations. They log database errors at ERR and (except
    // getUserStats, which returns what it read) raise std::runtime_error
    // with the database message; a name that is not validName (for
    // setUserLimits: not storableName) raises std::invalid_argument before
    // any statement runs.
    static void setUserLimits(DB::Connection& conn, const std::string& user, int32_t interval1,
                              int32_t limit1, int32_t interval2, int32_t limit2);
    static std::vector<UserStats> getUserStats(DB::Connection& conn, const std::string& user);
    static void removeUser(DB::Connection& conn, const std::string& user);
    // Moves buckets dated after the current time (left by a clock that ran
    // ahead) into the user's current bucket, and deletes every bucket older
    // than the larger of a user's two windows. Against the last run in step
    // (kept in QVPOLICYD, so a restart finds it): while the wall clock runs
    // more than MAX_CLOCK_STEP seconds ahead of the monotonic clock nothing
    // is deleted, while it runs as far behind nothing is moved, each with one
    // log line; after ACCEPT_CLOCK_STEP_AFTER seconds of a step the wall
    // clock is taken as right, so a lasting correction does not stop the
    // clean-up for good.
    void cleanupStats(DB::Connection& conn);
    // cleanupStats in steps: the rejections, the moves and the list of
    // users whose old buckets go, in one short transaction...
    void startCleanup(DB::Connection& conn);
    // ...then the deletions, for up to users users of that list in one
    // transaction each; true once the list is done. The worker runs one
    // batch a loop pass, so the answers wait for one batch at most.
    bool expireBatch(DB::Connection& conn, size_t users);
    static constexpr size_t EXPIRE_BATCH = 200;
    static constexpr int64_t MAX_CLOCK_STEP = 120;
    static constexpr int64_t ACCEPT_CLOCK_STEP_AFTER = 86400;
    // The command line's dump: 0 done, 64 no schema, 65 revision missing or
    // not 3; other database errors are raised. It only reads: the sums are
    // those the clean-up would leave, and nothing is written (the worker's
    // checks never wait for it). All rows are read before the first is
    // printed, so a reader that stops (a pager) holds no lock.
    int dumpDatabase(DB::Connection& conn);

    // How "policy.status" reaches the agent (the worker's link); without
    // one every report counts as not taken.
    void setSender(Sender sender) { _sender = std::move(sender); }
    // The agent's link to the panel could not hold what this daemon sent
    // (cmd with data, as the agent's refusal gives it back). A report's
    // blocked flag goes back to what it was before the report (a worker
    // that dies now leaves the next counted mail to report it), unless a
    // later report of the same row already changed it; then the refused one
    // is out of date and goes. What is kept is sent again by
    // resendRefused(), at most MAX_REFUSED packets (one per row for the
    // reports; past that the oldest goes, its flag still set back); only
    // the commands this daemon sends ("policy.status" and the replies).
    // A database fault is logged; the packet is kept all the same.
    void reportRefused(const std::string& cmd, const json& data);
    // Sends the kept packets again in order while the link takes them (a
    // report's flag is set as at its first send); how many went.
    size_t resendRefused();
    size_t refusedReports() const { return _refusedReports.size(); }
    static constexpr size_t MAX_REFUSED = 4096;
    // Seconds before the next resend after a refusal: from 1, doubling up
    // to 30 while refusals go on; back to 1 once a resend went through.
    static constexpr double FIRST_RESEND_SECONDS = 1, LAST_RESEND_SECONDS = 30;
    // Seconds since the epoch; tests replace it.
    void setClock(std::function<int64_t()> clock) { _clock = std::move(clock); }
    int64_t now() const;
    // Seconds of the monotonic clock (suspend included); tests replace it.
    void setMonotonicClock(std::function<int64_t()> clock) { _monotonic = std::move(clock); }
    int64_t monotonicNow() const;

    WatcherPtr<EventWatcherTimer> cleanupTimer;
    // The clean-up's next batch of deletions, while one is left.
    WatcherPtr<EventWatcherTimer> expiryTimer;
    // The worker's next attempt to open the database, while it is not open.
    WatcherPtr<EventWatcherTimer> retryTimer;

private:
    struct Match;
    // One attempt of the worker to open the database; on failure the next
    // is armed.
    void retryOpen();
    bool _open = false;
    double _retryDelay = FIRST_RETRY_SECONDS;
    // Changes left to migrate(), and whether their refusal was logged.
    bool _migrated = false;
    bool _refusalLogged = false;
    // The user's row, else the wildcard's (one attempt), with both pairs'
    // counts; nullopt when neither row exists. The clock is read for each
    // attempt. Throws DB::DBException.
    std::optional<Match> readLimits(DB::Connection& conn, const std::string& user,
                                    std::optional<bool> systemSubmitter = std::nullopt);
    static bool readFirstPair(DB::Connection& conn, const std::string& key, int64_t now, Match& match);
    // Records the mail: an allowed mail in its bucket, a rejection in the
    // user's counter, kept in memory until the next clean-up, so that a
    // refusal writes nothing.
    void count(DB::Connection& conn, const Match& match, const Decision& decision, int64_t mails = 1);
    int check(DB::Connection* conn, const std::string& user, bool counting, int32_t& limit, int32_t& interval,
              std::optional<bool> systemSubmitter, int64_t mails);
    LocalSubmit::State _submit;
    // Adds the rejections counted since the last run to USERS; within the
    // caller's transaction.
    void flushRejected(DB::Connection& conn);
    // Tells the agent when the user becomes blocked or may send again, and
    // keeps the flag in step once the report was taken.
    void reportStatusChange(DB::Connection& conn, const std::string& user, const Match& match, bool blocked);
    bool send(const std::string& cmd, const json& data);

    // Buckets dated after now go into each user's current one; within the
    // caller's transaction.
    static void moveFutureBuckets(DB::Connection& conn, int64_t now);
    static void moveInTransaction(DB::Connection& conn, int32_t id, long after, long bucket, long moved);
    void cleanupInTransaction(DB::Connection& conn, bool moving, bool deleting);

    // The users whose old buckets the running clean-up deletes, the next
    // one's place and the time it deletes against.
    std::vector<int32_t> _expiry;
    size_t _expiryNext = 0;
    int64_t _expiryAt = 0;
    // Rejections by U_ID not yet in U_REJECTED_COUNT: one entry per user
    // row, so no more than USERS holds. The loop thread's alone.
    std::unordered_map<int32_t, uint64_t> _rejected;

    // Refused packets to send again, oldest first: command and data.
    std::list<std::pair<std::string, json>> _refusedReports;
    EventLoop* _loop = nullptr;
    WatcherPtr<EventWatcherTimer> _resendTimer;
    double _resendDelay = FIRST_RESEND_SECONDS;
    bool _resendArmed = false;
    void armResend();
    void forgetRefused(const std::string& key);
    Sender _sender;
    std::function<int64_t()> _clock;
    std::function<int64_t()> _monotonic;
    // Both clocks at the last clean-up whose wall clock was in step.
    struct Tick {
        int64_t wall;
        int64_t mono;
    };
    std::optional<Tick> _saneTick;
    // The monotonic clock when the wall clock was first seen stepped.
    std::optional<int64_t> _steppedSince;
    // The reference of the last run in step, from the database (a restart
    // in the same boot gets both clocks, after a reboot the wall clock),
    // else the clocks now.
    void loadClockReference(DB::Connection& conn);
    static void storeClockReference(DB::Connection& conn, const Tick& tick);
    // A reference of an earlier boot is taken once, by the first load.
    bool _loadedOnce = false;
};
