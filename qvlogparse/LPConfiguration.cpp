/*
 * Parses the configuration text in a single pass over its lines. Lines starting with '!' set
 * values for the whole program, a line starting with '/' or "journald:" opens a source block, and
 * rule and INCLUDE: lines go to the block opened last. A block is checked for at least one rule
 * when the next one opens or the text ends. Errors are thrown on the spot, so a caller gets a
 * complete configuration or an exception.
 */
#include "LPConfiguration.h"

#include "Util/ConfigCheck.h"
#include "Util/RegEx.h"
#include "Util/RootOnlyRead.h"
#include "Util/StringUtil.h"

// Must come before pcre2.h, which uses it to map the generic names such as pcre2_compile to their
// 8-bit versions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace {

// The '\r' lets files with CRLF line ends parse like others: getline leaves it at the end of the
// line and trimmed() takes it off.
const char* const blanks = " \t\n\v\f\r";

// Text of blanks alone gives an empty string. For "  a b " b is 2 and e is 4, so three characters
// from index 2 remain: "a b".
std::string trimmed(std::string s) {
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

bool startsWith(const std::string& s, const char* prefix) {
    // With position 0 rfind can match at the very start only, so the rest of the line is not
    // searched.
    return s.rfind(prefix, 0) == 0;
}

// NONE tells readAction() that the letter is unknown. '-' is a real flag: it takes up the place of
// a capture group whose text is not wanted. Both cases of F and T give the same flag here;
// readAction() looks at the letter itself to tell them apart.
LPConfiguration::MatchFlag flagFor(char c) {
    using F = LPConfiguration::MatchFlag;
    switch (c) {
        case '-':
            return F::IGNORE;
        case 'I':
            return F::SESSION_ID;
        case 'f':
        case 'F':
            return F::FROM;
        case 't':
        case 'T':
            return F::TO;
        case 'S':
            return F::SIZE;
        case 'E':
            return F::INBOUND;
        case 'O':
            return F::OUTBOUND;
        case 'X':
            return F::SKIP;
        case 'R':
            return F::ERROR;
        case 'U':
            return F::SUCCESS;
        case 'L':
            return F::LOCAL;
        case 'M':
            return F::MAILBOX;
        case 'C':
            return F::CLIENT;
        case 'P':
            return F::UID;
        case 'A':
            return F::LOGIN;
        default:
            return F::NONE;
    }
}

// Capturing groups of a pattern that RegEx compiled already.
unsigned captureCount(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED, 0,
                                     &error, &offset, nullptr);
    uint32_t count = 0;
    // A pattern that fails to compile leaves the count at 0, and pcre2_code_free() accepts the
    // null pointer.
    if (code) pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
    pcre2_code_free(code);
    return count;
}

[[noreturn]] void fail(const std::string& path, size_t lineNo, const std::string& what) {
    throw std::runtime_error(path + " in line " + std::to_string(lineNo) + ": " + what);
}

// Splits the text after the keyword into a word of flags and a pattern that runs to the end of the
// line, blanks included. The n-th flag names the role of the n-th capture group: "IfS (\w+)
// from=(.*) size=(\d+)" gives SESSION_ID, FROM and SIZE for groups 1, 2 and 3.
LPConfiguration::Action readAction(const std::string& path, size_t lineNo, LPConfiguration::ActionType type,
                                   const std::string& rest) {
    LPConfiguration::Action action;
    action.type = type;
    size_t pos = rest.find_first_not_of(" \t");
    if (pos == std::string::npos) fail(path, lineNo, "missing flags and regular expression");

    size_t n = 0;
    for (; pos < rest.size() && !isspace(static_cast<unsigned char>(rest[pos])); ++pos, ++n) {
        char c = rest[pos];
        // Checked before the store below: the tenth flag goes to flags[9], and an eleventh is
        // refused instead of being written past the array.
        if (n == LPConfiguration::maxMatches)
            fail(path, lineNo,
                 StringUtil::sprintf("too many matches (only up to %i allowed)",
                                     int(LPConfiguration::maxMatches)));
        auto flag = flagFor(c);
        if (flag == LPConfiguration::MatchFlag::NONE)
            fail(path, lineNo, StringUtil::sprintf("unknown/invalid match flag '%c'", c));
        action.flags[n] = flag;
        // Only the capitals ask for an exact match, and a single one sets it for the whole rule.
        if (c == 'F' || c == 'T') action.exact = true;
    }

    // If the flags ran to the end of the text, pos equals its size and the search finds nothing,
    // which is reported as a missing pattern.
    pos = rest.find_first_not_of(" \t", pos);
    if (pos == std::string::npos) fail(path, lineNo, "missing regular expression");
    action.pattern = trimmed(rest.substr(pos));
    try {
        action.regex = std::make_shared<const RegEx>(action.pattern, 0);
    } catch (const std::exception& e) {
        fail(path, lineNo, std::string("invalid regular expression: ") + e.what());
    }
    // A role without its group would never see a text: the rule counts
    // nothing, or counts under the empty name, and nobody is told.
    if (const unsigned groups = captureCount(action.pattern); n > groups)
        fail(path, lineNo,
             StringUtil::sprintf("%zu match flag%s but the regular expression has %u capturing group%s", n,
                                 n == 1 ? "" : "s", groups, groups == 1 ? "" : "s"));
    // More groups than flags are accepted; the flags left over keep the value NONE.
    return action;
}

// Seconds, a decimal number from 0 to the maximum, whatever the locale.
double readGrace(const std::string& path, size_t lineNo, const std::string& text) {
    double value = -1;
    // The fixed format takes no exponent, and the whole text has to be used up, so "5s" and "1e3"
    // are refused, as is an empty value.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != text.data() + text.size() ||
        !(value >= 0 && value <= LPConfiguration::maxRotationGrace))
        fail(path, lineNo,
             StringUtil::sprintf("invalid rotation grace period '%s' (seconds from 0 to %g)", text.c_str(),
                                 LPConfiguration::maxRotationGrace));
    return value;
}

}  // namespace

namespace {

// A block's match rules, or its statistics file.
bool readRuleLine(const std::string& path, size_t lineNo, const std::string& line,
                  LPConfiguration::Logfile* block) {
    // The row's output member decides how a line is handled; the type given for OUTPUT-FILE: is
    // not used.
    static const struct {
        const char* keyword;
        LPConfiguration::ActionType type;
        bool output;
    } kinds[] = {{"NEW:", LPConfiguration::ActionType::NEW, false},
                 {"UPDATE:", LPConfiguration::ActionType::UPDATE, false},
                 {"DONE:", LPConfiguration::ActionType::DONE, false},
                 {"OUTPUT-FILE:", LPConfiguration::ActionType::NEW, true}};
    for (const auto& kind : kinds) {
        if (!startsWith(line, kind.keyword)) continue;
        // Reached for known keywords only, so an unrecognised line before the first block returns
        // false without an error.
        if (!block) fail(path, lineNo, "found watcher action without preceding log file");
        std::string rest = line.substr(strlen(kind.keyword));
        if (kind.output) {
            // A later OUTPUT-FILE: line of the same block replaces the earlier one, while rules
            // add up in the order they are written.
            block->outputFile = trimmed(rest);
        } else {
            block->actions.push_back(readAction(path, lineNo, kind.type, rest));
            ++block->ownRules;
        }
        return true;
    }
    return false;
}

// The match rules of a rules file the install owns, into block: its NEW:,
// UPDATE: and DONE: lines; other lines are ignored as in the configuration.
void includeRules(const std::string& path, size_t lineNo, const std::string& rulesPath,
                  LPConfiguration::Logfile* block) {
    if (!block) fail(path, lineNo, "found INCLUDE without preceding log file");
    if (rulesPath.empty() || rulesPath[0] != '/') fail(path, lineNo, "INCLUDE needs an absolute path");
    // A directory would read as nothing: the block would count nothing
    // without a word. Root reads only what root alone controls, checked on
    // the descriptor it reads.
    const RootOnlyRead file =
        RootOnlyRead::read(rulesPath, LPConfiguration::maxRulesFileBytes, geteuid() == 0);
    switch (file.status) {
        case RootOnlyRead::OK:
            break;
        case RootOnlyRead::NOT_REGULAR:
            fail(path, lineNo, "rules file '" + rulesPath + "' is no regular file");
        case RootOnlyRead::UNTRUSTED:
            throw ConfigError("INCLUDE", file.faultPath, file.error);
        case RootOnlyRead::TOO_LARGE:
            fail(rulesPath, 0,
                 "rules file larger than " + std::to_string(LPConfiguration::maxRulesFileBytes) + " bytes");
        case RootOnlyRead::CANNOT_OPEN:
            fail(path, lineNo, "cannot open rules file '" + rulesPath + "': " + file.error);
    }
    std::istringstream in(file.text);
    block->includes.push_back(rulesPath);
    // readRuleLine() counts each rule it adds as the block's own, so the count is put back after
    // the loop. A block with 2 rules that includes 3 ends with 5 actions and ownRules still 2.
    const size_t own = block->ownRules;
    size_t includedNo = 0;
    for (std::string raw; std::getline(in, raw);) {
        ++includedNo;
        const std::string line = trimmed(raw);
        // An included file cannot change where the block's statistics go. An INCLUDE: line in it
        // has no effect either, since readRuleLine() does not know that keyword.
        if (line.empty() || line[0] == '#' || startsWith(line, "OUTPUT-FILE:")) continue;
        readRuleLine(rulesPath, includedNo, line, block);
    }
    block->ownRules = own;
}

// A block that ends without a rule counts nothing: an error, at its line.
void closeBlock(const std::string& path, size_t blockLine, const LPConfiguration::Logfile* block) {
    // The pointer is null while no block has been opened yet.
    if (block && block->actions.empty())
        fail(path, blockLine,
             "source '" + block->name +
                 "' has no rule (no NEW:, UPDATE: or DONE: line of its own or in a file it INCLUDEs)");
}

}  // namespace

LPConfiguration readConfiguration(const std::string& path) {
    const RootOnlyRead file =
        RootOnlyRead::read(path, LPConfiguration::maxConfigurationBytes, geteuid() == 0);
    if (file.status == RootOnlyRead::UNTRUSTED)
        throw ConfigError("configuration file", file.faultPath, file.error);
    if (file.status == RootOnlyRead::TOO_LARGE)
        throw std::runtime_error("Configuration file (" + path + ") is " + file.error);
    if (file.status != RootOnlyRead::OK)
        throw std::runtime_error("Failed to open configuration file (" + path + "): " + file.error);
    std::istringstream in(file.text);

    LPConfiguration cfg;
    // Collected here and copied to the blocks after the loop, so the key also holds for blocks
    // written above it.
    std::string delimiter = LPConfiguration::defaultRecipientDelimiter;
    size_t lineNo = 0;
    size_t blockLine = 0;
    for (std::string raw; std::getline(in, raw);) {
        ++lineNo;
        std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#') continue;
        // Fetched anew for each line, because push_back() may move the blocks in memory.
        LPConfiguration::Logfile* block = cfg._logfiles.empty() ? nullptr : &cfg._logfiles.back();

        if (startsWith(line, "!STATUS-FILE:")) {
            cfg._statusFile = trimmed(line.substr(13));
        } else if (startsWith(line, "!PID-FILE:")) {
            cfg._pidFile = trimmed(line.substr(10));
        } else if (startsWith(line, "!ROTATION-GRACE:")) {
            cfg._rotationGrace = readGrace(path, lineNo, trimmed(line.substr(16)));
        } else if (startsWith(line, "!RECIPIENT-DELIMITER:")) {
            delimiter = trimmed(line.substr(21));
        } else if (line[0] == '/') {
            // Has to run before the push_back(), which may invalidate the pointer, and before
            // blockLine moves on to the new block.
            closeBlock(path, blockLine, block);
            cfg._logfiles.push_back({LPConfiguration::LogfileType::FILE, line, {}, {}, {}, 0});
            blockLine = lineNo;
        } else if (startsWith(line, "journald:")) {
            closeBlock(path, blockLine, block);
            cfg._logfiles.push_back(
                {LPConfiguration::LogfileType::JOURNALD, trimmed(line.substr(9)), {}, {}, {}, 0});
            blockLine = lineNo;
        } else if (startsWith(line, "INCLUDE:")) {
            // The rules are added at this point of the block, so they keep their place among the
            // rules written before and after the line.
            includeRules(path, lineNo, trimmed(line.substr(8)), block);
        } else if (line[0] == '!') {
            // A misspelt key would leave its default in force without a word.
            fail(path, lineNo, "unknown key '" + line.substr(0, line.find_first_of(" \t")) + "'");
        } else {
            // Anything else is ignored.
            readRuleLine(path, lineNo, line, block);
        }
    }
    // The last block has no successor to trigger its check.
    closeBlock(path, blockLine, cfg._logfiles.empty() ? nullptr : &cfg._logfiles.back());
    for (auto& block : cfg._logfiles) block.recipientDelimiter = delimiter;
    return cfg;
}
