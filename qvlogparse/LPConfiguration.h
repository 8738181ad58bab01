#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

class RegEx;

// qvlogparse's configuration: the status and pid file paths and the source
// blocks with their match rules. Built once by readConfiguration() before the
// program detaches and read-only afterwards.
class LPConfiguration {
public:
    enum class LogfileType { FILE = 0, JOURNALD = 1 };
    enum class ActionType { NEW = 0, UPDATE = 1, DONE = 2 };
    enum class MatchFlag {
        NONE = 0,
        IGNORE = 1,
        SESSION_ID = 2,
        FROM = 3,
        TO = 4,
        SIZE = 5,
        INBOUND = 6,
        OUTBOUND = 7,
        SKIP = 8,
        ERROR = 9,
        SUCCESS = 10,
        LOCAL = 11,
        MAILBOX = 12,
        CLIENT = 13,
        UID = 14,
        LOGIN = 15
    };
    static constexpr size_t maxMatches = 10;

    // One NEW:, UPDATE: or DONE: line.
    struct Action {
        std::array<MatchFlag, maxMatches> flags{};  // one per capture group 1..10
        ActionType type = ActionType::NEW;
        std::shared_ptr<const RegEx> regex;  // shared with the rules built from it
        std::string pattern;
        bool exact = false;  // the flag string holds F or T
    };

    // One source block: a log file path or a journal unit.
    struct Logfile {
        LogfileType type = LogfileType::FILE;
        std::string name;
        std::string outputFile;
        std::vector<Action> actions;
        // The rules files its INCLUDE: lines named, in order.
        std::vector<std::string> includes;
        // Rule lines written in the block itself (not included).
        size_t ownRules = 0;
        // "!RECIPIENT-DELIMITER:", the same for every block.
        std::string recipientDelimiter = LPConfiguration::defaultRecipientDelimiter;
    };

    const std::vector<Logfile>& logfiles() const { return _logfiles; }
    const std::string& statusFile() const { return _statusFile; }
    const std::string& pidFile() const { return _pidFile; }
    // Seconds a log file renamed or deleted away is still read: the logger
    // writes to it until it reopens its log. "!ROTATION-GRACE:" sets it.
    double rotationGrace() const { return _rotationGrace; }

    static constexpr double defaultRotationGrace = 5.0;
    // postfix's recipient_delimiter as Debian's installer proposes it: the
    // characters that start an address extension.
    static constexpr const char* defaultRecipientDelimiter = "+";
    static constexpr double maxRotationGrace = 3600.0;
    // Largest rules file an "INCLUDE:" line of a block reads.
    static constexpr size_t maxRulesFileBytes = 1 << 20;
    static constexpr size_t maxConfigurationBytes = 1 << 20;

private:
    friend LPConfiguration readConfiguration(const std::string& path);
    std::vector<Logfile> _logfiles;
    std::string _statusFile;
    std::string _pidFile;
    double _rotationGrace = defaultRotationGrace;
};

// Reads the file at path. Throws std::runtime_error with the path and line
// number of the first error; nothing is returned then. Errors: an unknown
// "!KEY:", a source block without a rule (its INCLUDE: files hold none, or
// it has none), an INCLUDE: of anything but a readable regular file, a bad
// rule.
LPConfiguration readConfiguration(const std::string& path);
