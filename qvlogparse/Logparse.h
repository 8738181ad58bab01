#pragma once

#include "LPConfiguration.h"
#include "Util/Json.h"
#include "Util/WatcherPtr.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class EventLoop;
class EventWatcherTimer;
class LogWatcher;
class RegEx;

// qvlogparse's main object: one watcher per source name, the rules that turn
// their lines into per-account totals, and the 10-second tick that writes the
// statistics files and the status file of read positions.
//
// Threads: everything runs on the loop thread (the program has no other).
// Destroy it on that thread after run() has returned and before the loop.
class Logparse {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Whose share of the host's pool a name counts in: a local uid as it
    // is, an SMTP AUTH login by an id from firstLoginShare on, kept while
    // her share holds names.
    using ShareId = uint64_t;
    static constexpr ShareId firstLoginShare = ShareId(1) << 32;
    // A longer login is taken as none: her senders count as the host's.
    static constexpr size_t maxLoginBytes = 512;
    // Sessions idle this long are dropped unaccounted at the next tick.
    static constexpr std::chrono::seconds staleAfter{604800};
    static constexpr double tickInterval = 10.0;

    struct AccountStats {
        uint64_t inboundSize = 0;
        uint64_t inboundCount = 0;
        uint64_t outboundSize = 0;
        uint64_t outboundCount = 0;
        uint64_t errorCount = 0;
        uint64_t successCount = 0;
        // When a mail last counted for it (the table's use counter): of the
        // names counted least, those unused longest give way first.
        uint64_t lastUsed = 0;
        // The folded index's hash of the name, kept so that rebuilding the
        // index after names were dropped hashes no name again; 0 until made.
        uint64_t foldedHash = 0;
        // One of the host's own accounts (its own users' senders, its
        // mailboxes), not a name an outsider made.
        bool own = false;
        // Made by mail a local user submitted (pickup's uid) or an SMTP
        // AUTH customer sent, and claimed by no mailbox since: counted in
        // that submitter's share.
        bool byUid = false;
        ShareId uid = 0;
    };

    using Accounts = std::map<std::string, AccountStats>;

    // Accounts by their name with case folded as postfix folds an address
    // it looks up (Unicode full case folding of a UTF-8 name: "ſkiss@",
    // "skiß@" and "SKISS@" reach one mailbox; ASCII only for a name that is
    // not UTF-8): for each folded form the byte-wise first name, which a
    // walk of the table in name order would meet first. Open addressing over
    // the table's own nodes, so an ASCII lookup costs no allocation and few
    // cache misses.
    class FoldedIndex {
    public:
        // The folded form of a name.
        static std::string fold(std::string_view name);
        // The account of that spelling, or the end of the table.
        Accounts::iterator find(std::string_view name, Accounts& accounts) const;
        // Takes the account in unless a smaller name of its spelling is in.
        void add(Accounts::iterator account);
        void clear();
        size_t indexed() const { return _indexed; }

    private:
        struct Slot {
            uint64_t hash = 0;
            Accounts::iterator account;  // value-initialised while free
            bool used() const { return account != Accounts::iterator(); }
        };
        static uint64_t hash(std::string_view name);
        static bool sameFolded(std::string_view a, std::string_view b);
        size_t start(uint64_t hash) const { return size_t((hash * 0x9e3779b97f4a7c15ull) >> _shift); }
        void grow();

        std::vector<Slot> _slots;  // 2^(64 - _shift) slots, at most half used
        unsigned _shift = 64;
        size_t _used = 0;
        size_t _indexed = 0;
    };

    // Names in one of a statistics file's two pools and their bytes.
    struct Pool {
        size_t names = 0;
        size_t bytes = 0;
        // Names dropped for room since the last tick.
        uint64_t dropped = 0;
        // Mails of names longer than the pool's byte bound since the last tick.
        uint64_t notAdded = 0;
        // Mails of local users' new names that found no room (the host's
        // mailboxes and logins held all of it) since the last tick.
        uint64_t crowdedOut = 0;
    };

    // The host's own accounts and the names outsiders made (random senders,
    // remote recipients, address extensions) fill pools of their own: no
    // outsider takes a place from an account of the host. A full pool makes
    // room for a new name by dropping the tenth of its names counted least
    // (unused longest among equals) into the total of dropped names, so a
    // flood of one-time names never keeps a new name out.
    // In the host's pool, the senders a local user's mails made (any local
    // account picks any sender with sendmail -f) count in a share per uid,
    // those an SMTP AUTH customer's mails made in one per login.
    // A share's new name takes room from the share that holds the most:
    // one sender's flood drops its own names, never a mailbox's or a
    // quieter share's. A mailbox's takes it from whichever holds the most,
    // the shares or the names outside them.
    struct AccountBounds {
        size_t ownNames = 200000;
        size_t ownBytes = 16 << 20;
        size_t outsideNames = 100000;
        size_t outsideBytes = 8 << 20;
    };

    // Refusals of a name that no mail has made an account yet: postfix logs
    // a refused recipient of an authenticated client before its queue
    // manager names the sender of her accepted mails, so the account comes
    // after. Claimed by the name's account when it is made. Beyond the
    // bounds, the names of the client that holds the most give way first
    // (the longest held among equals): one client refused under thousands
    // of names pushes out its own, not another client's.
    struct HeldError {
        uint64_t count = 0;
        uint64_t since = 0;  // the table's use counter when first held
        std::string client;  // as clientKey() gives it
    };
    struct HeldBounds {
        size_t names = 10000;
        size_t bytes = 1 << 20;
    };

    // Where a name goes that is not counted yet.
    enum class NewAccount { NONE, OUTSIDE, OWN };

    // Totals of one source block, written to its OUTPUT-FILE.
    struct Statistics {
        std::string path;
        Accounts accounts;
        // Rebuilt whenever names were dropped for room; getAccountStats()
        // also indexes those that were put into the table directly.
        FoldedIndex folded;
        AccountBounds bounds;
        Pool own;
        Pool outside;
        // The parts of own that local users' and logins' names hold, by
        // share; a share leaves when it holds none.
        std::map<ShareId, Pool> uids;
        // Names dropped from each share since the last tick.
        std::map<ShareId, uint64_t> droppedByUid;
        // The logins' shares (those that hold names, or dropped some since
        // the last tick), by folded login and by share (the first spelling
        // seen, for the log).
        std::map<std::string, ShareId> loginShares;
        std::map<ShareId, std::string> shareLogins;
        ShareId nextLoginShare = firstLoginShare;
        // What the names dropped for room had counted, and how many they were.
        AccountStats dropped;
        uint64_t droppedNames = 0;
        // By folded name.
        std::map<std::string, HeldError> held;
        // Names held per client.
        std::map<std::string, size_t> heldByClient;
        HeldBounds heldBounds;
        size_t heldBytes = 0;  // of the names and their clients
        uint64_t uses = 0;     // the clock of AccountStats::lastUsed
    };

    struct Recipient {
        std::string address;
        bool exact = false;
        // Delivered to a mailbox of this host under its own name.
        bool own = false;
    };

    // One mail, followed across the lines that carry its id.
    struct Session {
        std::string id;
        int64_t size = 0;
        uint64_t inboundCount = 0;
        uint64_t outboundCount = 0;
        bool skip = false;
        std::string sender;
        bool senderExact = false;
        std::vector<Recipient> recipients;
        uint64_t errorCount = 0;
        uint64_t successCount = 0;
        std::chrono::steady_clock::time_point lastSeen;
        // The host's own users sent it (SMTP AUTH, local submission).
        bool local = false;
        // Submitted locally by this uid (pickup).
        bool byUid = false;
        uint32_t uid = 0;
        // Sent by this SMTP AUTH login (smtpd), empty for none.
        std::string login;
        // postfix took it into its queue (a rule gave its sender or size):
        // mails a client left after DATA never get there.
        bool queued = false;
        size_t bytes = 0;  // of the id, the sender and the recipients
    };

    // Open mails, those postfix has not queued apart from those it has:
    // clients that leave after DATA open mails without end, and must not
    // push out a queued mail (a deferred one waits for days).
    struct SessionBounds {
        size_t pendingMails = 100000;
        size_t pendingBytes = 16 << 20;
        size_t queuedMails = 100000;
        size_t queuedBytes = 64 << 20;
    };
    struct SessionPool {
        size_t mails = 0;
        size_t bytes = 0;
    };

    struct Source;

    // One NEW/UPDATE/DONE line: capture index per role, 0 when unused.
    struct Rule {
        unsigned sessionId = 0, from = 0, to = 0, size = 0, inbound = 0, outbound = 0, error = 0, success = 0;
        // X: the mail is not accounted when this group took part.
        unsigned skip = 0;
        // L: the mail's sender is one of the host's users; M: the recipient
        // this rule records was delivered to a mailbox of the host (each
        // when its group took part).
        unsigned local = 0, mailbox = 0;
        // C: the client (its address) refused under the line's sender.
        unsigned client = 0;
        // P: the uid that submitted the mail locally; A: the SMTP AUTH login
        // that sent it.
        unsigned uid = 0, login = 0;
        bool exact = false;
        LPConfiguration::ActionType type = LPConfiguration::ActionType::NEW;
        std::shared_ptr<const RegEx> regex;
        std::string pattern;
        Source* source = nullptr;
    };

    // One configured block: its rules, totals and open sessions. Rules point
    // back at it, so it never moves.
    struct Source {
        explicit Source(const LPConfiguration::Logfile& block, Clock clock = std::chrono::steady_clock::now);
        Source(const Source&) = delete;
        Source& operator=(const Source&) = delete;

        std::vector<Rule> rules;
        Statistics statistics;
        std::map<std::string, Session> sessions;
        SessionBounds sessionBounds;
        SessionPool pending;
        SessionPool queued;
        // postfix's recipient_delimiter: a mailbox's address with an
        // extension is a name any sender picks, not an account.
        std::string recipientDelimiter;
        Clock clock;  // monotonic; replaced by tests
    };

    struct StatusFile {
        std::string path;
        json status;  // null or an object keyed by source name
    };

    // Reads the status file and builds the watchers; a journal watcher that
    // cannot be built throws std::runtime_error.
    Logparse(EventLoop& loop, const LPConfiguration& cfg);
    ~Logparse();
    Logparse(const Logparse&) = delete;
    Logparse& operator=(const Logparse&) = delete;

    // Starts the tick and the watchers and runs the loop until stop(); then
    // ticks once more.
    void run();
    // immediate: break the current iteration; otherwise wake the loop.
    void stop(bool immediate);
    // Writes every statistics file and the status file.
    void tick();
    // The saved member for name, or null. A name that is not UTF-8 is
    // looked up in the form it is written in (with replacement characters).
    json getSavedStatus(const std::string& name) const;
    const json& status() const { return _status.status; }

    static void applyRules(Source& source, const char* data, size_t length);
    // A regular-expression engine failure skips the rule for this line.
    static void applyAction(const Rule& rule, const char* data, size_t length);
    static void accountSession(Statistics& stats, const Session& session);
    // Null (with a warning) for a name that holds CR, LF or NUL, or starts
    // with "# ": the statistics file is read line by line, such a name would
    // forge lines or the total of dropped names.
    // A name not counted yet is added to the pool newAccount names, making
    // room when it is full; null when it is NONE or the name alone is longer
    // than the pool's byte bound. An outside name counted as the host's own
    // moves to the own pool. A new account takes the errors held for its
    // name. With a share (a uid's or a login's), an OWN name is that
    // sender's: it goes to her share, and a name in another share moves to
    // the smaller of the two; without one it is a mailbox's and leaves any
    // share. A share's new name takes no room from names outside the
    // shares: it is not counted (as a name beyond the byte bound) when they
    // fill the pool.
    static AccountStats* getAccountStats(Statistics& stats, const std::string& name, bool exact,
                                         NewAccount newAccount, std::optional<ShareId> uid = std::nullopt);
    static void discardStaleSessions(Source& source);
    // Drops the tenth of the pool's names counted least into the total: of
    // the share when one is given, else of the names outside the
    // shares; false when there is none.
    static bool dropLeastCounted(Statistics& stats, bool own, std::optional<ShareId> uid = std::nullopt);
    // The share of a login's names, made when she has none; loginShareDone
    // forgets it again when it took no name.
    static ShareId loginShare(Statistics& stats, const std::string& login);
    static void loginShareDone(Statistics& stats, ShareId share);
    // "uid N" or "login <name>", for the log.
    static std::string shareName(const Statistics& stats, ShareId share);
    // One refusal of a name that is no account yet, by client (empty when
    // the rule names none).
    static void holdError(Statistics& stats, const std::string& name, const std::string& client = {});
    // What the held refusals of a client count under: an IPv6 address by
    // its /64 (one host has the whole network), anything else as written.
    static std::string clientKey(const std::string& client);
    // Drops the tenth of the pool's mails (queued or not) seen longest ago,
    // never the one named keep.
    static void dropOldestSessions(Source& source, bool queued, const std::string& keep = {});
    static std::string formatStatistics(const Statistics& stats);
    static void writeStatsFile(const Statistics& stats);
    void writeStatusFile();
    void readStatusFile(const std::string& path);

private:
    // Maps a name that is not UTF-8 to its saved form, with a warning; an
    // empty form when another of the configured names has it already.
    void addStatusKey(const std::string& name, const std::set<std::string>& names);

    EventLoop& _loop;
    std::map<std::string, std::unique_ptr<LogWatcher>> _watchers;
    bool _stop = false;
    StatusFile _status;
    std::map<std::string, std::string> _statusKeys;  // names whose saved form differs
    WatcherPtr<EventWatcherTimer> _tickTimer;
};
