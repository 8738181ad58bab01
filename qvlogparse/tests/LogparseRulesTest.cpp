#include "LPConfiguration.h"
#include "LogWatcher.h"
#include "Logparse.h"
#include "Util/RegEx.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// A watcher that only hands lines on, for feeding the rules directly.
class LineWatcher : public LogWatcher {
public:
    using LogWatcher::LogWatcher;
    json saveStatus() override { return nullptr; }
    void start() override {}
    void feed(const std::vector<std::string>& lines) {
        for (const auto& l : lines) processLine(l.data(), l.size());
    }
    Logparse::Statistics& stats() { return sources().at(0)->statistics; }
};

LPConfiguration::Logfile block(const std::string& rules) {
    qvtest::TempDir dir;
    LPConfiguration cfg = readConfiguration(dir.write("c.conf", "/log\n" + rules));
    return cfg.logfiles().at(0);
}

// Stats file body without its header.
std::string accounts(const LogWatcher& w, size_t source = 0) {
    std::string text = Logparse::formatStatistics(w.sources().at(source)->statistics);
    return text.substr(text.find('\n') + 1);
}

// The account line of name, empty when there is none.
std::string line(const LogWatcher& w, const std::string& name) {
    const std::string all = "\n" + accounts(w);
    size_t at = all.find("\n" + name + " ");
    return at == std::string::npos ? "" : all.substr(at + 1, all.find('\n', at + 1) - at - 1);
}

// Whether a logged line holds part.
bool logged(const qvtest::LogCapture& log, const std::string& part) {
    return std::any_of(log.got.begin(), log.got.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// The lines of one mail through the shipped rules, journal form: head (the
// smtpd or pickup line that opens it, if any), cleanup, qmgr, a delivery by
// transport for each recipient, removed.
std::vector<std::string> mail(const std::string& id, const std::string& head, const std::string& from,
                              const std::vector<std::string>& to, const char* transport = "virtual",
                              bool removed = true) {
    std::vector<std::string> lines;
    if (!head.empty()) lines.push_back(head);
    lines.push_back("postfix/cleanup[2]: " + id + ": message-id=<" + id + "@x>");
    lines.push_back("postfix/qmgr[3]: " + id + ": from=<" + from + ">, size=700, nrcpt=1 (queue active)");
    const std::string relay =
        std::string(transport) == "smtp" ? "mx.remote.test[198.51.100.7]:25" : transport;
    for (const auto& r : to)
        lines.push_back(std::string("postfix/") + transport + "[4]: " + id + ": to=<" + r +
                        ">, relay=" + relay + ", delay=0.1, delays=0/0/0/0.1, dsn=2.0.0, status=sent (ok)");
    if (removed) lines.push_back("postfix/qmgr[3]: " + id + ": removed");
    return lines;
}

// The head lines that open a mail: smtpd's for a client without and with
// SMTP AUTH, pickup's for a local submission.
std::string clientLine(const std::string& id, const std::string& client = "unknown[203.0.113.9]") {
    return "postfix/smtpd[1]: " + id + ": client=" + client;
}

std::string saslLine(const std::string& id, const std::string& login) {
    return clientLine(id, "c[192.0.2.5]") + ", sasl_method=PLAIN, sasl_username=" + login;
}

std::string pickupLine(const std::string& uid, const std::string& id) {
    return "postfix/pickup[6]: " + id + ": uid=" + uid + " from=<x>";
}

// Mails on the account lines and on the total line of dropped names.
uint64_t outboundTotal(const Logparse::Statistics& stats) {
    uint64_t outbound = stats.dropped.outboundCount;
    for (const auto& [name, a] : stats.accounts) outbound += a.outboundCount;
    return outbound;
}

// The rules this version ships.
std::string shippedRules() {
    return qvtest::readFile(qvtest::sourceDir() + "/qvlogparse/tests/fixtures/rules.conf");
}

LPConfiguration::Logfile shippedBlock(const std::string& keys = "") {
    qvtest::TempDir dir;
    return readConfiguration(dir.write("c.conf", keys + "/log\n" + shippedRules())).logfiles().at(0);
}

// The host's pool bounded by its names or by its bytes: a flood must hold
// either way.
struct OwnBound {
    const char* name;
    size_t names, bytes;
    // Sets the bounds of the watcher's pool; its statistics.
    Logparse::Statistics& apply(LineWatcher& w) const {
        Logparse::Statistics& stats = w.stats();
        stats.bounds.ownNames = names;
        stats.bounds.ownBytes = bytes;
        return stats;
    }
};
const OwnBound ownBounds[] = {{"by names", 200, 16 << 20}, {"by bytes", 200000, 256 << 10}};

const char* const sessionRules =
    "NEW: IfS qmgr: (\\w+): from=<([^>]*)>, size=(\\w*)\n"
    "UPDATE: ItE smtp: (\\w+): to=<([^>]*)>()\n";

struct RuleCase {
    const char* name;
    std::string rules;
    std::vector<std::string> lines;
    std::string expected;     // account lines
    std::string expectedLog;  // one line the log must hold, or empty
    size_t openSessions;
};

TEST(LogparseRulesTest, CountsSessionsIntoAccounts) {
    const RuleCase cases[] = {
        {"each recipient gets the mail's one inbound count and size",
         std::string(sessionRules) + "DONE: I qmgr: (\\w+): removed\n",
         {"qmgr: A1: from=<s@x>, size=1000", "smtp: A1: to=<r1@y>", "smtp: A1: to=<r2@y>",
          "qmgr: A1: removed"},
         "r1@y 1 1000 0 0 0 0\nr2@y 1 1000 0 0 0 0\ns@x 0 0 0 0 0 0\n",
         "",
         0},
        {"outbound on DONE counts the sender",
         std::string(sessionRules) + "DONE: IO qmgr: (\\w+): (removed)\n",
         {"qmgr: A1: from=<s@x>, size=1000", "smtp: A1: to=<r1@y>", "qmgr: A1: removed"},
         "r1@y 1 1000 0 0 0 0\ns@x 0 0 1 1000 0 0\n",
         "",
         0},
        {"X drops the session",
         std::string(sessionRules) + "UPDATE: IX (\\w+): (spam)\nDONE: IO qmgr: (\\w+): (removed)\n",
         {"qmgr: A1: from=<s@x>, size=1000", "smtp: A1: to=<r1@y>", "A1: spam", "qmgr: A1: removed"},
         "",
         "",
         0},
        {"a recipient seen twice is counted once",
         std::string(sessionRules) + "DONE: I qmgr: (\\w+): removed\n",
         {"qmgr: A1: from=<s@x>, size=500", "smtp: A1: to=<r@y>", "smtp: A1: to=<r@y>", "qmgr: A1: removed"},
         "r@y 1 500 0 0 0 0\ns@x 0 0 0 0 0 0\n",
         "",
         0},
        {"digits before letters are the size",
         std::string(sessionRules) + "DONE: IO qmgr: (\\w+): (removed)\n",
         {"qmgr: A1: from=<s@x>, size=12abc", "qmgr: A1: removed"},
         "s@x 0 0 1 12 0 0\n",
         "",
         0},
        {"a size without digits keeps the old one",
         std::string(sessionRules) + "DONE: IO qmgr: (\\w+): (removed)\n",
         {"qmgr: A1: from=<s@x>, size=7", "qmgr: A1: from=<s@x>, size=abc", "qmgr: A1: removed"},
         "s@x 0 0 1 7 0 0\n",
         "WARNING Failed to convert size (sessId: A1): stoll",
         0},
        // A size of -1 counted as 2^64 - 1 bytes, and sums wrapped round.
        {"a negative size keeps the old one",
         "NEW: fSO out: <(.*)> (\\S+)()\n",
         {"out: <a@x> 4", "out: <a@x> -1"},
         "a@x 0 0 2 4 0 0\n",
         "WARNING Failed to convert size(statId: a@x): negative",
         0},
        {"sizes past what a count holds stay at the most",
         "NEW: fSO out: <(.*)> (\\d+)()\n",
         {"out: <a@x> 9223372036854775807", "out: <a@x> 9223372036854775807", "out: <a@x> 9"},
         "a@x 0 0 3 18446744073709551615 0 0\n",
         "",
         0},
        {"a second DONE opens and closes a session of its own",
         std::string(sessionRules) + "DONE: IfO (\\w+): done by <(.*)>()\n",
         {"qmgr: A1: from=<s@x>, size=10", "A1: done by <s@x>", "A1: done by <t@x>"},
         "s@x 0 0 1 10 0 0\nt@x 0 0 1 0 0 0\n",
         "",
         0},
        {"f folds case into the existing account",
         "NEW: fSE in: <(.*)> (\\d+)()\n",
         {"in: <bob@x> 5", "in: <Bob@X> 7"},
         "bob@x 2 12 0 0 0 0\n",
         "",
         0},
        {"F keeps its own letter case",
         "NEW: fSE in: <(.*)> (\\d+)()\nNEW: FSE ex: <(.*)> (\\d+)()\n",
         {"in: <bob@x> 5", "ex: <Bob@x> 7"},
         "Bob@x 1 7 0 0 0 0\nbob@x 1 5 0 0 0 0\n",
         "",
         0},
        {"a direct count needs a size",
         "NEW: fSERU in: <(.*)> (\\d*) ()(e?)(u?)\n",
         {"in: <a@x>  e", "in: <a@x> 9 u"},
         "a@x 1 9 0 0 1 1\n",
         "",
         0},
        {"a direct outbound count",
         "NEW: fSO out: <(.*)> (\\w+)()\n",
         {"out: <a@x> 4", "out: <a@x> z"},
         "a@x 0 0 2 4 0 0\n",
         "WARNING Failed to convert size(statId: a@x): stoll",
         0},
        {"errors and successes go to the sender once per session",
         "NEW: If (\\w+) from <(.*)>\nUPDATE: IR (\\w+) (bounced)\nUPDATE: IU (\\w+) (sent)\n"
         "DONE: I (\\w+) removed\n",
         {"A from <s@x>", "A bounced", "A sent", "A sent", "A removed"},
         "s@x 0 0 0 0 1 2\n",
         "",
         0},
        {"UPDATE without a session id",
         "UPDATE: t to=<(.*)>\n",
         {"to=<a@x>"},
         "",
         "ERR Got UPDATE action but did not recognize a session",
         0},
        {"DONE with an empty session id",
         "DONE: I id=(\\w*)\n",
         {"id="},
         "",
         "ERR Got DONE action but did not recognize a session",
         0},
        {"groups past the last that took part read empty texts",
         std::string(sessionRules) + "DONE: IOtttttttt qmgr: (\\w+): (removed)()?()?()?()?()?()?()?()?\n",
         {"qmgr: A1: from=<s@x>, size=3", "qmgr: A1: removed"},
         " 0 0 0 0 0 0\ns@x 0 0 1 3 0 0\n",
         "",
         0},
        {"an open session is kept", sessionRules, {"qmgr: A1: from=<s@x>, size=3"}, "", "", 1},
        {"an engine error skips only that rule",
         "NEW: fSE (*LIMIT_MATCH=1)^(a|b)*( .*)()\nNEW: fSE ^(\\w+) (\\d+)()\n",
         {"abab 5"},
         "abab 1 5 0 0 0 0\n",
         "ERR Skipping rule '(*LIMIT_MATCH=1)^(a|b)*( .*)()' for this line: PCRE error match limit exceeded "
         "(-47) "
         "((*LIMIT_MATCH=1)^(a|b)*( .*)())",
         0},
    };
    for (const auto& c : cases) {
        qvtest::LogCapture log;
        LineWatcher w(block(c.rules));
        w.feed(c.lines);
        EXPECT_EQ(accounts(w), c.expected) << c.name;
        EXPECT_EQ(w.sources()[0]->sessions.size(), c.openSessions) << c.name;
        if (!c.expectedLog.empty()) {
            EXPECT_TRUE(log.contains(c.expectedLog)) << c.name << "\n" << testing::PrintToString(log.got);
        }
    }
}

// The agent splits the statistics file at line ends, and takes a line
// right after the header that starts with "# " for the total of dropped
// names (a rule of one's own may capture a space).
TEST(LogparseRulesTest, AccountNameWithLineBreakIsNotCounted) {
    qvtest::LogCapture log;
    LineWatcher w(
        block("NEW: fSE in: <(.*)> (\\d+)()\nNEW: ItSE x(\\w+) <([^>]*)> (\\d+)()\nDONE: I x(\\w+) done\n"));
    w.feed({std::string("in: <evil\r> 5"), std::string("in: <a\0b> 5", 11), "xA <good\nfake 1 1 1 1 1 1> 5",
            "xA done", "in: <ok> 1", "in: <# 999 names dropped for room, their totals:> 5", "in: <#ok> 2"});
    EXPECT_EQ(accounts(w), "#ok 1 2 0 0 0 0\nok 1 1 0 0 0 0\n");
    size_t warnings = 0;
    for (const auto& l : log.got) warnings += l.rfind("WARNING Not counting account name", 0) == 0;
    EXPECT_EQ(warnings, 4u);
}

// The shipped rules count a syslog file in either time-stamp form and the
// journal's "tag[pid]: message" alike, and text a client or a remote server
// put into a logged field counts nothing: an unanchored rule once moved an
// attacker's mail onto a victim's account with a forged size.
TEST(LogparseRulesTest, ShippedRulesReadOnlyPostfixsOwnFields) {
    const std::string rules = shippedRules();
    std::vector<std::string> classic;
    {
        std::istringstream in(
            qvtest::readFile(qvtest::sourceDir() + "/qvlogparse/tests/fixtures/postfix.log"));
        for (std::string line; std::getline(in, line);) classic.push_back(line);
    }
    // "Dec 14 05:00:02 mx postfix/...": the tag is the fifth field.
    auto tagAt = [](const std::string& line) {
        size_t at = 0;
        for (int i = 0; i < 4; ++i) at = line.find(' ', line.find_first_not_of(' ', at)) + 1;
        return at;
    };
    std::vector<std::string> rfc3339, journal;
    for (const auto& line : classic) {
        rfc3339.push_back("2026-12-14T05:00:02.123456+00:00 mx " + line.substr(tagAt(line)));
        journal.push_back(line.substr(tagAt(line)));
    }
    LineWatcher reference(block(rules));
    reference.feed(classic);
    const std::string expected = accounts(reference);
    ASSERT_NE(expected.find("alice@example.test"), std::string::npos) << expected;

    const std::vector<std::string> attacks = {
        // MAIL FROM and RCPT TO that hold whole postfix lines.
        "postfix/smtpd[1005]: NOQUEUE: reject: RCPT from unknown[203.0.113.9]: 554 5.7.1 <v@victim.test>: "
        "Relay access denied; from=<x postfix/qmgr[1]: FAKEQ1: from=<victim@victim.test>, size=99999999, "
        "nrcpt=1> to=<v@victim.test> proto=ESMTP helo=<spam>",
        "postfix/smtpd[1005]: NOQUEUE: reject: RCPT from unknown[203.0.113.9]: 554 5.7.1 <x "
        "postfix/cleanup[1]: "
        "FAKEQ1: message-id=<m>: Relay access denied; from=<x@spam.test> to=<y> proto=ESMTP helo=<spam>",
        "postfix/smtpd[1005]: NOQUEUE: reject: RCPT from unknown[203.0.113.9]: 554 5.7.1 <x postfix/smtp[1]: "
        "FAKEQ1: to=<r@victim.test>, status=sent>: Relay access denied; from=<x@spam.test> to=<y> "
        "proto=ESMTP helo=<x postfix/qmgr[1]: FAKEQ1: removed>",
        // What a client sent out of turn ends the line.
        "postfix/smtpd[1005]: improper command pipelining after CONNECT from unknown[203.0.113.9]: x "
        "postfix/qmgr[1]: FAKEQ1: removed",
        // A remote server's reply that claims the delivery went through.
        "postfix/smtp[1003]: 4ABC1234: to=<bob@remote.test>, relay=mx.remote.test[198.51.100.7]:25, "
        "delay=1, delays=0/0/0/1, dsn=5.0.0, status=bounced (host said: 550 x, status=sent, y)",
    };
    // A refused RCPT adds no account: any client names a new sender each
    // time. The refused sender of the log had none, so the attacks change
    // nothing.
    const std::string afterAttacks = expected;
    ASSERT_EQ(afterAttacks.find("x@spam.test"), std::string::npos) << expected;
    for (const auto* form : {&classic, &rfc3339, &journal}) {
        LineWatcher w(block(rules));
        w.feed(*form);
        EXPECT_EQ(accounts(w), expected) << form->front();
        for (const auto& a : attacks) w.feed({a, "Dec 14 05:02:00 mx " + a, a.substr(a.find(' ') + 1)});
        EXPECT_EQ(accounts(w), afterAttacks) << form->front();
        EXPECT_EQ(accounts(w).find("victim"), std::string::npos);
    }

    // postfix writes a quoted local part as it came, "> " and ", " included:
    // the whole quoted part is the address, so a sender cannot forge the
    // fields that follow it.
    struct QuotedCase {
        const char* name;
        std::vector<std::string> lines;  // journal form
        std::string account;             // the line the mail must give
        std::string forged;              // a name no account may have
    };
    const QuotedCase quoted[] = {
        {"a sender's quoted part forging the size",
         {"postfix/cleanup[2001]: 7QUO0001: message-id=<q1@evil.test>",
          "postfix/qmgr[1002]: 7QUO0001: from=<\"x>, size=99999999, nrcpt=1 (queue active)\"@evil.test>, "
          "size=357, nrcpt=1 (queue active)",
          "postfix/local[1011]: 7QUO0001: to=<dora@example.test>, relay=local, delay=0.02, "
          "delays=0.01/0/0/0.01, dsn=2.0.0, status=sent (delivered to mailbox)",
          "postfix/qmgr[1002]: 7QUO0001: removed"},
         "dora@example.test 1 357 0 0 0 0\n",
         "\"x "},
        {"a bounced recipient's quoted part claiming a delivery",
         {"postfix/cleanup[2001]: 7QUO0002: message-id=<q2@evil.test>",
          "postfix/qmgr[1002]: 7QUO0002: from=<eve@example.test>, size=500, nrcpt=1 (queue active)",
          "postfix/smtp[1003]: 7QUO0002: to=<\"bounce2>, relay=local, delay=0, dsn=2.0.0, status=sent "
          "(x)\"@evil.test>, relay=mx.evil.test[198.51.100.9]:25, delay=1, delays=0/0/0/1, dsn=5.0.0, "
          "status=bounced (host said: 550 no)",
          "postfix/qmgr[1002]: 7QUO0002: removed"},
         "eve@example.test 0 0 1 500 1 0\n",
         "\"bounce2 "},
        {"a reject whose quoted sender holds a second sender field",
         {"postfix/smtpd[1005]: NOQUEUE: reject: RCPT from unknown[203.0.113.9]: 554 5.7.1 <y@z.test>: "
          "Relay access denied; from=<\"> to=<y> proto=ESMTP helo=<h>; "
          "from=<crafted@target.test\"@evil.test> "
          "to=<y@z.test> proto=ESMTP helo=<h>"},
         "",  // refused: no account, and none for the forged field either
         "crafted@target.test\"@evil.test "},
        // postfix drops the quotes of a domain: sendmail -f
        // 'victim@"po9.test>, size=99999999, nrcpt=1 (queue active)"'.
        {"a sender's unquoted domain forging the size",
         {"postfix/cleanup[2001]: 7QUO0003: message-id=<q3@evil.test>",
          "postfix/qmgr[1002]: 7QUO0003: from=<victim@po9.test>, size=99999999, nrcpt=1 (queue active)>, "
          "size=292, nrcpt=1 (queue active)",
          "postfix/local[1011]: 7QUO0003: to=<dora@example.test>, relay=local, delay=0.02, "
          "delays=0.01/0/0/0.01, dsn=2.0.0, status=sent (delivered to mailbox)",
          "postfix/qmgr[1002]: 7QUO0003: removed"},
         "dora@example.test 1 292 0 0 0 0\n",
         "victim@po9.test "},
        {"a bounced recipient's unquoted domain claiming a delivery",
         {"postfix/cleanup[2001]: 7QUO0004: message-id=<q4@evil.test>",
          "postfix/qmgr[1002]: 7QUO0004: from=<eve@example.test>, size=500, nrcpt=1 (queue active)",
          "postfix/smtp[1003]: 7QUO0004: to=<victim@po9.test>, relay=local, delay=0, delays=0/0/0/0, "
          "dsn=2.0.0, status=sent (x>, relay=mx.evil.test[198.51.100.9]:25, delay=1, delays=0/0/0/1, "
          "dsn=5.0.0, status=bounced (host said: 550 no)",
          "postfix/qmgr[1002]: 7QUO0004: removed"},
         "eve@example.test 0 0 1 500 1 0\n",
         "victim@po9.test "},
    };
    for (const QuotedCase& c : quoted) {
        for (const char* stamp : {"Dec 14 05:03:00 mx ", "2026-12-14T05:03:00.5+00:00 mx ", ""}) {
            LineWatcher w(block(rules));
            for (const auto& line : c.lines) w.feed({stamp + line});
            const std::string got = accounts(w);
            EXPECT_NE(got.find(c.account), std::string::npos) << c.name << " / " << stamp << "\n" << got;
            EXPECT_EQ(("\n" + got).find("\n" + c.forged), std::string::npos)
                << c.name << " / " << stamp << "\n"
                << got;
        }
    }
}

// Services with a syslog_name of their own (submission's smtpd, Debian's
// relay transport) and pipe deliveries (an LDA behind virtual_transport)
// are postfix's own lines too; another program's tag still counts nothing.
TEST(LogparseRulesTest, ShippedRulesCountNamedServicesAndPipeDeliveries) {
    const std::string rules = shippedRules();
    const std::vector<std::string> lines = {
        "postfix/submission/smtpd[3001]: NOQUEUE: reject: RCPT from unknown[203.0.113.9]: 554 5.7.1 "
        "<y@z.test>: Relay access denied; from=<sub@example.test> to=<y@z.test> proto=ESMTP helo=<h>",
        "postfix/cleanup[3002]: 8REL0001: message-id=<r1@example.test>",
        "postfix/qmgr[3003]: 8REL0001: from=<alice@example.test>, size=700, nrcpt=2 (queue active)",
        "postfix/relay/smtp[3004]: 8REL0001: to=<bob@remote.test>, relay=smarthost.test[192.0.2.1]:25, "
        "conn_use=2, delay=0.5, delays=0.1/0/0.2/0.2, dsn=2.0.0, status=sent (250 2.0.0 Ok: queued as 1X)",
        "postfix/pipe[3005]: 8REL0001: to=<carol@example.test>, orig_to=<info@example.test>, relay=dovecot, "
        "delay=0.1, delays=0.05/0/0/0.05, dsn=2.0.0, status=sent (delivered via dovecot service)",
        "postfix/qmgr[3003]: 8REL0001: removed",
        // Not postfix's tag: counts nothing.
        "notpostfix/relay/smtp[1]: 8REL0002: to=<mallory@example.test>, relay=x, delay=0, "
        "delays=0/0/0/0, dsn=2.0.0, status=sent (x)",
    };
    for (const char* stamp : {"Dec 14 05:03:00 mx ", "2026-12-14T05:03:00.5+00:00 mx ", ""}) {
        LineWatcher w(block(rules));
        for (const auto& line : lines) w.feed({stamp + line});
        const std::string got = accounts(w);
        EXPECT_EQ(got.find("sub@example.test"), std::string::npos) << got;  // refused: no account
        for (const char* want : {"alice@example.test 0 0 1 700 0 0\n", "bob@remote.test 1 700 0 0 0 0\n",
                                 "carol@example.test 1 700 0 0 0 0\n"})
            EXPECT_NE(("\n" + got).find(std::string("\n") + want), std::string::npos) << stamp << "\n" << got;
        EXPECT_EQ(got.find("mallory"), std::string::npos) << got;
        EXPECT_EQ(got.find("info@"), std::string::npos) << got;
    }
}

// An address of 1,500 characters or more overran the JIT's stack and every
// rule ran again in the interpreter, a hundred times slower per line: such
// addresses, forged fields inside, are read by the JIT and counted as any.
TEST(LogparseRulesTest, ShippedRulesReadLongAddressesWithTheJit) {
    const std::string rules = shippedRules();
    for (size_t length : {1500u, 60000u}) {
        std::string local;
        while (local.size() < length) local += "a>, size=1, nrcpt=1 (queue active)>, relay=x, \"q>\\\"\"";
        const std::string sender = local + "@long.test", rcpt = "r" + local + "@long.test";
        const std::vector<std::string> lines = {
            "postfix/cleanup[1]: 9LNG0001: message-id=<l@x>",
            "postfix/qmgr[2]: 9LNG0001: from=<" + sender + ">, size=300, nrcpt=1 (queue active)",
            "postfix/smtp[3]: 9LNG0001: to=<" + rcpt + ">, relay=mx.test[192.0.2.1]:25, delay=0.1, " +
                "delays=0/0/0/0.1, dsn=2.0.0, status=sent (250 Ok)",
            "postfix/qmgr[2]: 9LNG0001: removed",
        };
        LineWatcher w(block(rules));
        const unsigned long before = RegEx::interpreterRetries();
        w.feed(lines);
        EXPECT_EQ(RegEx::interpreterRetries(), before) << length;
        EXPECT_EQ(accounts(w), sender + " 0 0 1 300 0 0\n" + rcpt + " 1 300 0 0 0 0\n") << length;
    }
}

// postfix logs a message-id line per Message-ID header: one mail with 3,000
// of them gave its recipient 3,000 mails and 3,000 times its size.
TEST(LogparseRulesTest, ShippedRulesCountAMailOnceWhateverItsHeaders) {
    const std::string rules = shippedRules();
    std::vector<std::string> lines;
    for (int i = 0; i < 50; ++i)
        lines.push_back("postfix/cleanup[1]: 9MID0001: message-id=<m" + std::to_string(i) + "@x>");
    lines.push_back("postfix/qmgr[2]: 9MID0001: from=<>, size=9000, nrcpt=1 (queue active)");
    lines.push_back(
        "postfix/local[3]: 9MID0001: to=<victim@po9.test>, relay=local, delay=0.1, "
        "delays=0/0/0/0.1, dsn=2.0.0, status=sent (delivered to mailbox)");
    lines.push_back("postfix/qmgr[2]: 9MID0001: removed");
    LineWatcher w(block(rules));
    w.feed(lines);
    EXPECT_EQ(accounts(w), "victim@po9.test 1 9000 0 0 0 0\n");
}

// With an after-queue content filter every mail was counted twice: the hop
// to the filter was a delivery, and the filter's copy a second mail.
TEST(LogparseRulesTest, ShippedRulesCountAMailThroughAContentFilterOnce) {
    const std::string rules = shippedRules();
    for (const char* relay : {"127.0.0.1[127.0.0.1]:10024", "::1[::1]:10024"}) {
        LineWatcher w(block(rules));
        w.feed({"postfix/cleanup[1]: 7FLT0001: message-id=<f@x>",
                "postfix/qmgr[2]: 7FLT0001: from=<alice@po9.test>, size=800, nrcpt=1 (queue active)",
                std::string("postfix/smtp[3]: 7FLT0001: to=<bob@po9.test>, relay=") + relay +
                    ", delay=0.2, delays=0.1/0/0/0.1, dsn=2.0.0, status=sent (250 2.0.0 from "
                    "MTA(smtp:[127.0.0.1]:10025): 250 2.0.0 Ok: queued as 7FLT0002)",
                "postfix/qmgr[2]: 7FLT0001: removed", "postfix/cleanup[1]: 7FLT0002: message-id=<f@x>",
                "postfix/qmgr[2]: 7FLT0002: from=<alice@po9.test>, size=1200, nrcpt=1 (queue active)",
                "postfix/local[4]: 7FLT0002: to=<bob@po9.test>, relay=local, delay=0.1, delays=0/0/0/0.1, "
                "dsn=2.0.0, status=sent (delivered to mailbox)",
                "postfix/qmgr[2]: 7FLT0002: removed"});
        EXPECT_EQ(accounts(w), "alice@po9.test 0 0 1 1200 0 0\nbob@po9.test 1 1200 0 0 0 0\n") << relay;
    }
    // Another port of loopback is a delivery like any other; a forged
    // relay field in the address is not the relay.
    LineWatcher w(block(rules));
    w.feed({"postfix/cleanup[1]: 7FLT0003: message-id=<g@x>",
            "postfix/qmgr[2]: 7FLT0003: from=<alice@po9.test>, size=500, nrcpt=2 (queue active)",
            "postfix/smtp[3]: 7FLT0003: to=<bob@po9.test>, relay=127.0.0.1[127.0.0.1]:10026, delay=0.2, "
            "delays=0.1/0/0/0.1, dsn=2.0.0, status=sent (250 ok)",
            "postfix/smtp[3]: 7FLT0003: to=<carol@po9.test>, relay=127.0.0.1[127.0.0.1]:10024, x>, "
            "relay=mx.remote.test[198.51.100.7]:25, delay=0.2, delays=0.1/0/0/0.1, dsn=2.0.0, status=sent "
            "(250 ok)",
            "postfix/qmgr[2]: 7FLT0003: removed"});
    EXPECT_EQ(accounts(w),
              "alice@po9.test 0 0 1 500 0 0\nbob@po9.test 1 500 0 0 0 0\n"
              "carol@po9.test>, relay=127.0.0.1[127.0.0.1]:10024, x 1 500 0 0 0 0\n");
}

// 20,160 refused transactions with random senders added as many accounts;
// mails whose clients drop after DATA stayed open for a week.
TEST(LogparseRulesTest, RefusalsAddNoAccountAndOpenMailsAndAccountsAreBounded) {
    qvtest::LogCapture log;
    const std::string rules = shippedRules();
    LineWatcher w(block(rules));
    auto refused = [](const std::string& sender) {
        return "postfix/smtpd[1]: NOQUEUE: reject: RCPT from unknown[203.0.113.9]: 554 5.7.1 <y@z.test>: "
               "Relay access denied; from=<" +
               sender + "> to=<y@z.test> proto=ESMTP helo=<h>";
    };
    for (int i = 0; i < 1000; ++i) w.feed({refused("r" + std::to_string(i) + "@spam.test")});
    EXPECT_EQ(accounts(w), "");
    // A sender that mail made keeps counting its refusals.
    w.feed({"postfix/cleanup[1]: 9KNO0001: message-id=<k@x>",
            "postfix/qmgr[2]: 9KNO0001: from=<known@po9.test>, size=10, nrcpt=1 (queue active)",
            "postfix/local[3]: 9KNO0001: to=<known@po9.test>, relay=local, delay=0.1, delays=0/0/0/0.1, "
            "dsn=2.0.0, status=sent (delivered to mailbox)",
            "postfix/qmgr[2]: 9KNO0001: removed", refused("known@po9.test")});
    EXPECT_EQ(accounts(w), "known@po9.test 1 10 1 10 1 0\n");

    auto& source = *w.sources()[0];
    const size_t pendingMails = source.sessionBounds.pendingMails;
    for (size_t i = 0; i <= pendingMails; ++i)
        w.feed({"postfix/cleanup[1]: D" + std::to_string(i) + ": message-id=<d@x>"});
    EXPECT_LE(source.sessions.size(), pendingMails);
    EXPECT_GE(source.sessions.size(), pendingMails * 9 / 10);
    EXPECT_FALSE(source.sessions.count("D0"));  // the one seen longest ago
    EXPECT_TRUE(source.sessions.count("D" + std::to_string(pendingMails)));
    EXPECT_TRUE(logged(log,
                       "WARNING 100001 mails open at once that postfix has not queued (588897 bytes) -> the "
                       "10000 seen longest ago dropped unaccounted"))
        << testing::PrintToString(log.got);

    Logparse::Statistics& stats = source.statistics;
    using New = Logparse::NewAccount;
    for (size_t i = stats.outside.names; i < stats.bounds.outsideNames; ++i)
        ASSERT_NE(Logparse::getAccountStats(stats, "a" + std::to_string(i), true, New::OUTSIDE), nullptr);
    // A full pool makes room: the tenth of its names counted least (the
    // oldest of those without a mail) go to the total; one that mail made
    // stays.
    EXPECT_NE(Logparse::getAccountStats(stats, "one-too-many@x", true, New::OUTSIDE), nullptr);
    EXPECT_NE(Logparse::getAccountStats(stats, "known@po9.test", false, New::OUTSIDE), nullptr);
    EXPECT_EQ(stats.outside.names, stats.bounds.outsideNames * 9 / 10 + 1);
    EXPECT_FALSE(stats.accounts.count("a0"));
    EXPECT_EQ(line(w, "known@po9.test"), "known@po9.test 1 10 1 10 1 0");
    w.tick();
    EXPECT_TRUE(logged(log, " holds 90001 names from outside (") &&
                logged(log,
                       " bytes) -> 10000 names counted least dropped for new ones, their counts kept in "
                       "the total of dropped names"))
        << testing::PrintToString(log.got);
}

// 200 unauthenticated mails to 1,000 victim+tagN@ recipients each (postfix
// delivers them to victim's mailbox with recipient_delimiter = +), or mails
// from random senders, filled the one table of 200,000 names: afterwards no
// new customer was counted until a restart.
TEST(LogparseRulesTest, OutsidersFillOnlyTheirOwnPoolAndTheHostsAccountsAreStillCounted) {
    qvtest::LogCapture log;
    LineWatcher w(shippedBlock());
    Logparse::Source& source = *w.sources()[0];
    Logparse::Statistics& stats = source.statistics;
    stats.bounds.outsideNames = 300;
    stats.bounds.ownNames = 20;
    // A spoofed sender that is in fact a mailbox here, before the flood.
    w.feed(mail("SPOOF1", clientLine("SPOOF1"), "later@po9.test", {"victim@po9.test"}));
    for (int m = 0; m < 3; ++m) {
        std::vector<std::string> tags;
        for (int r = 0; r < 1000; ++r)
            tags.push_back("victim+tag" + std::to_string(m * 1000 + r) + "@po9.test");
        const std::string id = "FLOOD" + std::to_string(m);
        w.feed(mail(id, clientLine(id), "rnd" + std::to_string(m) + "@spam.test", tags));
    }
    // The pool stays in its bounds and still takes the newest names.
    EXPECT_LE(stats.outside.names, 300u);
    EXPECT_EQ(line(w, "victim+tag2999@po9.test"), "victim+tag2999@po9.test 1 700 0 0 0 0");

    // The host's own: an SMTP AUTH sender (with a port logged and the filter
    // fields after the login), a local submission (a web site's mail()), a
    // mailbox's first mail, and the spoofed name once delivered to.
    const struct {
        const char* name;
        std::vector<std::string> lines;
        const char* want;
    } own[] = {
        {"SMTP AUTH sender",
         mail(
             "AUTH1",
             "postfix/submission/smtpd[5]: AUTH1: client=client.example[192.0.2.5]:41234, sasl_method=PLAIN, "
             "sasl_username=anna@po9.test, orig_queue_id=X1, orig_client=unknown[192.0.2.5]",
             "new@po9.test", {"bob@remote.test"}, "smtp"),
         "new@po9.test 0 0 1 700 0 0"},
        {"local submission",
         mail("PICK1", "postfix/pickup[6]: PICK1: uid=33 from=<www-data>", "www-data@po9.test",
              {"carol@remote.test"}, "smtp"),
         "www-data@po9.test 0 0 1 700 0 0"},
        {"a mailbox's first mail, from outside",
         mail("IN1", clientLine("IN1"), "rnd9@spam.test", {"newbox@po9.test", "newbox+x@po9.test"}, "lmtp"),
         "newbox@po9.test 1 700 0 0 0 0"},
        // Its mail as a sender from outside was dropped for room (into the
        // total) long before.
        {"a spoofed sender delivered to", mail("IN2", "", "rnd10@spam.test", {"later@po9.test"}, "local"),
         "later@po9.test 1 700 0 0 0 0"},
    };
    for (const auto& c : own) {
        w.feed(c.lines);
        const std::string want = c.want;
        EXPECT_EQ(line(w, want.substr(0, want.find(' '))), want) << c.name;
    }
    EXPECT_TRUE(stats.accounts.at("later@po9.test").own);
    EXPECT_EQ(stats.own.names, 5u);  // victim, new, www-data, newbox, later
    // Names from outside are counted too, in their own pool.
    for (const char* name : {"bob@remote.test", "carol@remote.test", "rnd9@spam.test", "newbox+x@po9.test"})
        EXPECT_FALSE(stats.accounts.at(name).own) << name;
    // What a client writes or a reverse name shows is no login: the login
    // comes right after postfix's own client field.
    w.feed(mail("FORGE1", "postfix/smtpd[1]: FORGE1: client=unknown[203.0.113.9], sasl_method=, x",
                "forger@spam.test", {"victim@po9.test"}));
    w.feed(mail("FORGE2", "postfix/smtpd[1]: FORGE2: client=a, sasl_method=PLAIN, sasl_username=x[1.2.3.4]",
                "forger2@spam.test", {"victim@po9.test"}));
    EXPECT_EQ(stats.own.names, 5u);
    for (const char* name : {"forger@spam.test", "forger2@spam.test"})
        EXPECT_FALSE(stats.accounts.count(name) && stats.accounts.at(name).own) << name;
    EXPECT_EQ(line(w, "victim@po9.test"), "victim@po9.test 3 2100 0 0 0 0");
    // No mail is lost: what the dropped names counted is on the total line.
    uint64_t inbound = stats.dropped.inboundCount, outbound = stats.dropped.outboundCount;
    for (const auto& [name, a] : stats.accounts) inbound += a.inboundCount, outbound += a.outboundCount;
    EXPECT_EQ(inbound, 3008u);  // victim 3, 3,000 tags, bob, carol, newbox, newbox+x, later
    EXPECT_EQ(outbound, 10u);
    const std::string text = Logparse::formatStatistics(stats);
    const std::string total =
        "\n# " + std::to_string(stats.droppedNames) +
        " names dropped for room, their totals: " + std::to_string(stats.dropped.inboundCount) + " " +
        std::to_string(stats.dropped.inboundSize) + " " + std::to_string(stats.dropped.outboundCount) + " ";
    EXPECT_EQ(text.find(total), text.find('\n')) << text.substr(0, 400);
    w.tick();
    EXPECT_TRUE(logged(log, " names from outside (") &&
                logged(log, " names counted least dropped for new ones"))
        << testing::PrintToString(log.got);

    // The extension is postfix's recipient_delimiter, which may be several
    // characters or none.
    for (const auto& [keys, address, own] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"!RECIPIENT-DELIMITER: +-\n", "v-x@po9.test", false},
             {"!RECIPIENT-DELIMITER:\n", "v+x@po9.test", true},
             {"", "v-x@po9.test", true}}) {
        LineWatcher d(shippedBlock(keys));
        d.feed(mail("DELIM1", "", "s@spam.test", {address}));
        EXPECT_EQ(d.sources()[0]->statistics.accounts.at(address).own, own) << keys << address;
    }
}

// A local account without a limit ran sendmail -f with a new 1.9 kB name
// 8,800 times: pickup's uid= line made each one of the host's own senders,
// their pool filled, and a new mailbox's first mail and a new SASL
// customer's were not counted until a restart. The pool is bounded by names
// and by bytes; either way a full pool makes room.
TEST(LogparseRulesTest, AFloodOfOneTimeNamesKeepsNoNewNameOut) {
    for (const auto& b : ownBounds) {
        qvtest::LogCapture log;
        LineWatcher w(shippedBlock());
        Logparse::Statistics& stats = b.apply(w);
        for (int m = 0; m < 3; ++m)
            w.feed(mail("REG" + std::to_string(m), pickupLine("33", "REG" + std::to_string(m)),
                        "regular@po9.test", {"someone@remote.test"}, "smtp"));
        const std::string pad(1890, 'p');
        const int flood = 2000;
        for (int m = 0; m < flood; ++m) {
            const std::string id = "FL" + std::to_string(m);
            w.feed(mail(id, pickupLine("33", id), pad + std::to_string(m) + "@po9.test",
                        {"someone@remote.test"}, "smtp"));
        }
        EXPECT_LE(stats.own.names, b.names) << b.name;
        EXPECT_LE(stats.own.bytes, b.bytes) << b.name;
        w.feed(mail("NEWBOX", clientLine("NEWBOX"), "friend@remote.test", {"newcomer@po9.test"}, "lmtp"));
        w.feed(mail("SASL1", saslLine("SASL1", "carol"), "carol@po9.test", {"someone@remote.test"}, "smtp"));
        EXPECT_EQ(line(w, "newcomer@po9.test"), "newcomer@po9.test 1 700 0 0 0 0") << b.name;
        EXPECT_EQ(line(w, "carol@po9.test"), "carol@po9.test 0 0 1 700 0 0") << b.name;
        // Counted more than the one-time names: never the one dropped.
        EXPECT_EQ(line(w, "regular@po9.test"), "regular@po9.test 0 0 3 2100 0 0") << b.name;
        // Every mail is on its sender's line or on the total line.
        EXPECT_EQ(outboundTotal(stats), uint64_t(3 + flood + 2)) << b.name;
        EXPECT_GT(stats.droppedNames, 0u) << b.name;
        w.tick();
        EXPECT_TRUE(logged(log, " accounts of this host (") &&
                    logged(log,
                           " names counted least dropped for new ones, their counts kept in the total of "
                           "dropped names"))
            << b.name << testing::PrintToString(log.got);
    }

    // A name longer than all the room there is stays out, with a warning,
    // and drops nothing.
    qvtest::LogCapture log;
    LineWatcher w(shippedBlock());
    Logparse::Statistics& stats = w.stats();
    stats.bounds.ownBytes = 1000;
    w.feed(mail("SHORT", pickupLine("33", "SHORT"), "short@po9.test", {}, "smtp"));
    w.feed(mail("HUGE", pickupLine("33", "HUGE"), std::string(1001, 'h'), {}, "smtp"));
    EXPECT_EQ(accounts(w), "short@po9.test 0 0 1 700 0 0\n");
    w.tick();
    EXPECT_TRUE(
        logged(log, ": 1 mails of accounts of this host longer than all the room for them not counted"))
        << testing::PrintToString(log.got);
}

// One local account's sendmail -f flood, its names mailed twice each so
// that they count more than a new mailbox, a new login or another user's
// sender with a mail or two: those went to the total of dropped names.
// Now the flood gives way only to itself, in either bound.
TEST(LogparseRulesTest, OneLocalUsersFloodDropsOnlyHerOwnNames) {
    for (const auto& b : ownBounds) {
        qvtest::LogCapture log;
        LineWatcher w(shippedBlock());
        Logparse::Statistics& stats = b.apply(w);
        const std::string pad(1890, 'p');
        int sent = 0;
        auto send = [&](const std::string& uid, const std::string& from) {
            const std::string id = "M" + std::to_string(sent++);
            w.feed(mail(id, pickupLine(uid, id), from, {"someone@remote.test"}, "smtp"));
        };
        auto flood = [&](int first, int last) {
            for (int n = first; n < last; ++n)
                for (int twice = 0; twice < 2; ++twice) send("33", pad + std::to_string(n) + "@po9.test");
        };
        w.feed(mail("NEWBOX", clientLine("NEWBOX"), "friend@remote.test", {"newcomer@po9.test"}, "lmtp"));
        w.feed(mail("SASL1", saslLine("SASL1", "carol"), "carol@po9.test", {"someone@remote.test"}, "smtp"));
        send("1000", "alice@po9.test");
        flood(0, 400);
        // The flooder names another user's sender before she does: the name
        // goes with her to her smaller share.
        send("33", "dave@po9.test");
        send("1002", "dave@po9.test");
        flood(400, 1000);

        EXPECT_EQ(line(w, "newcomer@po9.test"), "newcomer@po9.test 1 700 0 0 0 0") << b.name;
        EXPECT_EQ(line(w, "carol@po9.test"), "carol@po9.test 0 0 1 700 0 0") << b.name;
        EXPECT_EQ(line(w, "alice@po9.test"), "alice@po9.test 0 0 1 700 0 0") << b.name;
        EXPECT_EQ(line(w, "dave@po9.test"), "dave@po9.test 0 0 2 1400 0 0") << b.name;
        EXPECT_LE(stats.own.names, b.names) << b.name;
        EXPECT_LE(stats.own.bytes, b.bytes) << b.name;
        // 33, 1000, 1002 and the login carol's.
        EXPECT_EQ(stats.uids.size(), 4u) << b.name;
        EXPECT_EQ(stats.uids.at(1000).names, 1u) << b.name;
        EXPECT_EQ(stats.uids.at(1002).names, 1u) << b.name;
        EXPECT_FALSE(stats.accounts.at("newcomer@po9.test").byUid) << b.name;
        // Every mail is on its sender's line or on the total line.
        EXPECT_EQ(outboundTotal(stats), uint64_t(sent + 2)) << b.name;
        EXPECT_GT(stats.droppedNames, 0u) << b.name;
        w.tick();
        EXPECT_TRUE(logged(log, ": uid 33's sender names gave way most: "))
            << testing::PrintToString(log.got);
    }

    // A local user's new name takes room only from the shares, however
    // much more her names counted; a mailbox's from whichever part holds
    // the most. With all the room the mailboxes', her new name is not
    // counted, and said so.
    {
        LineWatcher w(shippedBlock());
        Logparse::Statistics& stats = w.stats();
        stats.bounds.ownNames = 4;
        w.feed(mail("U1", pickupLine("33", "U1"), "one-time@po9.test", {}, "smtp"));
        w.feed(mail("U2", pickupLine("33", "U2"), "one-time@po9.test", {}, "smtp"));
        for (const char* box : {"box1", "box2", "box3"})
            w.feed(mail(box, "", "friend@remote.test", {std::string(box) + "@po9.test"}, "local"));
        w.feed(mail("U3", pickupLine("33", "U3"), "other@po9.test", {}, "smtp"));
        EXPECT_EQ(line(w, "one-time@po9.test"), "");
        for (const char* name : {"box1@po9.test", "box2@po9.test", "box3@po9.test", "other@po9.test"})
            EXPECT_NE(line(w, name), "") << name;
        w.feed(mail("box4", "", "friend@remote.test", {"box4@po9.test"}, "local"));
        EXPECT_EQ(line(w, "box1@po9.test"), "");
        for (const char* name : {"box2@po9.test", "box3@po9.test", "box4@po9.test", "other@po9.test"})
            EXPECT_NE(line(w, name), "") << name;
    }
    qvtest::LogCapture log;
    LineWatcher w(shippedBlock());
    Logparse::Statistics& stats = w.stats();
    stats.bounds.ownNames = 2;
    w.feed(mail("IN1", "", "friend@remote.test", {"box1@po9.test"}, "local"));
    w.feed(mail("IN2", "", "friend@remote.test", {"box2@po9.test"}, "local"));
    w.feed(mail("U1", pickupLine("33", "U1"), "other@po9.test", {}, "smtp"));
    EXPECT_EQ(line(w, "box1@po9.test"), "box1@po9.test 1 700 0 0 0 0");
    EXPECT_EQ(line(w, "box2@po9.test"), "box2@po9.test 1 700 0 0 0 0");
    EXPECT_EQ(line(w, "other@po9.test"), "");
    EXPECT_TRUE(stats.uids.empty());
    w.tick();
    EXPECT_TRUE(logged(log,
                       ": 1 mails of local users' new sender names not counted: the host's mailboxes and "
                       "logins hold all the room"))
        << testing::PrintToString(log.got);
}

// One mail of an SMTP AUTH login, as smtpd logs it.
void sendAs(LineWatcher& w, const std::string& login, const std::string& from) {
    static int sent = 0;
    const std::string id = "A" + std::to_string(sent++);
    w.feed(mail(id, saslLine(id, login), from, {"someone@remote.test"}, "smtp"));
}

// An SMTP AUTH customer sends as any sender she likes (a submission
// server without sender checks): her flood of new names, each mailed
// twice, dropped mailboxes, other customers' senders and local users'
// with a mail or two into the total. Her senders count in a share of her
// login's, as smtpd logs it, the fields postfix logs after it apart.
TEST(LogparseRulesTest, AnSmtpAuthCustomersFloodDropsOnlyHerOwnNames) {
    for (const auto& b : ownBounds) {
        qvtest::LogCapture log;
        LineWatcher w(shippedBlock());
        Logparse::Statistics& stats = b.apply(w);
        int sent = 0;
        auto send = [&](const std::string& login, const std::string& from) {
            const std::string id = "S" + std::to_string(sent++);
            w.feed(mail(id,
                        saslLine(id, login) + ", orig_queue_id=" + id + ", orig_client=unknown[192.0.2.9]",
                        from, {"someone@remote.test"}, "smtp"));
        };
        w.feed(mail("NEWBOX", clientLine("NEWBOX"), "friend@remote.test", {"newcomer@po9.test"}, "lmtp"));
        send("carol@po9.test", "carol@po9.test");
        send("bob", "bob@po9.test");
        send("bob", "sales@po9.test");
        w.feed(mail("PICK1", pickupLine("1000", "PICK1"), "alice@po9.test", {"someone@remote.test"}, "smtp"));
        const std::string pad(1890, 'p');
        for (int n = 0; n < 1000; ++n)
            for (int twice = 0; twice < 2; ++twice)
                send("mallory@po9.test", pad + std::to_string(n) + "@po9.test");

        for (const char* want :
             {"newcomer@po9.test 1 700 0 0 0 0", "carol@po9.test 0 0 1 700 0 0", "bob@po9.test 0 0 1 700 0 0",
              "sales@po9.test 0 0 1 700 0 0", "alice@po9.test 0 0 1 700 0 0"}) {
            const std::string name = std::string(want).substr(0, std::string(want).find(' '));
            EXPECT_EQ(line(w, name), want) << b.name;
        }
        EXPECT_EQ(line(w, pad + "999@po9.test"), pad + "999@po9.test 0 0 2 1400 0 0") << b.name;
        EXPECT_LE(stats.own.names, b.names) << b.name;
        EXPECT_LE(stats.own.bytes, b.bytes) << b.name;
        // One share per login, named as postfix logged it.
        EXPECT_EQ(stats.loginShares.size(), 3u) << b.name;
        ASSERT_TRUE(stats.loginShares.count("mallory@po9.test")) << b.name;
        EXPECT_EQ(stats.uids.at(stats.loginShares.at("bob")).names, 2u) << b.name;
        ASSERT_EQ(stats.droppedByUid.size(), 1u) << b.name;
        EXPECT_EQ(stats.droppedByUid.begin()->first, stats.loginShares.at("mallory@po9.test")) << b.name;
        EXPECT_EQ(outboundTotal(stats), uint64_t(sent + 2)) << b.name;
        w.tick();
        EXPECT_TRUE(logged(log, ": login mallory@po9.test's sender names gave way most: "))
            << testing::PrintToString(log.got);
    }

    // The SASL server takes her login in any case (or with the Kelvin sign
    // for a k) and smtpd logs it as typed: each spelling was a share of its
    // own, so her flood spread over spellings made every share smaller than
    // bob's four senders, and his gave way.
    {
        LineWatcher w(shippedBlock());
        Logparse::Statistics& stats = w.stats();
        stats.bounds.ownNames = 20;
        for (const char* from : {"bob@po9.test", "sales@po9.test", "info@po9.test", "news@po9.test"})
            sendAs(w, "bob", from);
        int n = 0;
        for (unsigned variant = 0; variant < 64; ++variant) {
            std::string login = "mallory@po9.test";
            for (unsigned bit = 0; bit < 6; ++bit)
                if (variant & (1u << bit)) login[bit] = char(login[bit] - 'a' + 'A');
            if (variant == 63) login = "\u212Aate@po9.test";  // KELVIN SIGN, "kate"
            for (int names = 0; names < 3; ++names) sendAs(w, login, "r" + std::to_string(n++) + "@po9.test");
        }
        for (const char* from : {"bob@po9.test", "sales@po9.test", "info@po9.test", "news@po9.test"})
            EXPECT_EQ(line(w, from), std::string(from) + " 0 0 1 700 0 0");
        sendAs(w, "kate@po9.test", "kate@po9.test");
        EXPECT_EQ(stats.loginShares.size(), 3u);
        EXPECT_LE(stats.own.names, 20u);
        ASSERT_EQ(stats.droppedByUid.size(), 1u);
        EXPECT_EQ(stats.droppedByUid.begin()->first, stats.loginShares.at("mallory@po9.test"));
    }

    // A login's share goes with her last name, whoever claims it.
    LineWatcher w(shippedBlock());
    Logparse::Statistics& stats = w.stats();
    w.feed(mail("S1", saslLine("S1", "dave"), "dave@po9.test", {"someone@remote.test"}, "smtp"));
    EXPECT_EQ(stats.loginShares.size(), 1u);
    w.feed(mail("IN1", clientLine("IN1"), "friend@remote.test", {"dave@po9.test"}, "lmtp"));
    EXPECT_FALSE(stats.accounts.at("dave@po9.test").byUid);
    EXPECT_TRUE(stats.loginShares.empty());
    EXPECT_TRUE(stats.shareLogins.empty());
    EXPECT_TRUE(stats.uids.empty());
}

// postfix delivers every spelling that Unicode case folding makes one
// address to that one mailbox (smtputf8_enable, its default): each was an
// account of the host's own, and 2,048 mails to 100 of them filled the
// table.
TEST(LogparseRulesTest, SpellingsPostfixFoldsAlikeCountAsOneAccount) {
    const struct {
        const char* spelling;
        bool same;  // as postfix's lookup of skiss@po9.test finds it
    } cases[] = {
        {"SKISS@PO9.TEST", true},
        {"\xc5\xbfkiss@po9.test", true},      // long s
        {"ski\xc3\x9f@po9.test", true},       // sharp s: ss
        {"s\xe2\x84\xaaiss@po9.test", true},  // Kelvin sign
        {"skiss@po9.te\xef\xac\x86", true},   // st ligature
        {"\xe1\xba\x9e"
         "kiss@po9.test",
         false},                           // capital sharp s: ss, not s
        {"sk\xc4\xb0ss@po9.test", false},  // dotted capital I: i and a dot
        {"sk\xc4\xb1ss@po9.test", false},  // dotless i
        {"SKISS\xff@po9.test", false},     // not UTF-8: ASCII case only
    };
    for (const auto& c : cases) {
        LineWatcher w(shippedBlock());
        w.feed(mail("FIRST", "", "friend@remote.test", {"skiss@po9.test"}, "lmtp"));
        w.feed(mail("OTHER", "", "friend@remote.test", {c.spelling}, "lmtp"));
        EXPECT_EQ(line(w, "skiss@po9.test"),
                  c.same ? "skiss@po9.test 2 1400 0 0 0 0" : "skiss@po9.test 1 700 0 0 0 0")
            << testing::PrintToString(std::string(c.spelling));
    }
    EXPECT_EQ(Logparse::FoldedIndex::fold("SKISS\xff@X"), "skiss\xff@x");
    // Ill-formed UTF-8 (overlong forms of "/", a surrogate, a stray byte)
    // keeps its bytes: a decoder's replacement character would make
    // different mailboxes one account.
    for (const char* name : {"A\xc0\xaf@X", "A\xe0\x80\xaf@X", "A\xed\xa0\x80@X", "A\x80@X"}) {
        std::string want = name;
        want[0] = 'a';
        want.back() = 'x';
        EXPECT_EQ(Logparse::FoldedIndex::fold(name), want) << testing::PrintToString(std::string(name));
    }
    EXPECT_EQ(Logparse::FoldedIndex::fold("\xc5\xbf\xe2\x84\xaaI\xc3\x9f@PO9.TE\xef\xac\x86"),
              "skiss@po9.test");

    // The attack: mails to 100 spellings of one mailbox.
    LineWatcher w(shippedBlock());
    Logparse::Statistics& stats = w.stats();
    stats.bounds.ownNames = 20;
    const char* const s[] = {"s", "S", "\xc5\xbf"};
    const char* const k[] = {"k", "K", "\xe2\x84\xaa"};
    int mails = 0;
    for (int v = 0; v < 162 && mails < 100; ++v, ++mails) {
        const std::string to = std::string(s[v % 3]) + k[v / 3 % 3] + (v / 9 % 2 ? "I" : "i") +
                               s[v / 18 % 3] + s[v / 54 % 3] + "@po9.test";
        w.feed(mail("SP" + std::to_string(v), "", "friend@remote.test", {to}, "lmtp"));
    }
    EXPECT_EQ(stats.own.names, 1u);
    EXPECT_EQ(stats.droppedNames, 0u);
    EXPECT_EQ(stats.accounts.begin()->second.inboundCount + stats.accounts.rbegin()->second.inboundCount,
              100u);
}

// postfix logs the refusals of an authenticated client's next recipients
// before its queue manager names her as the sender of the mails it took:
// counted only for an account made before, they were missed whenever the
// delivery of her first mail came after them.
TEST(LogparseRulesTest, RefusalsOfASenderCountOnceHerAccountIsMade) {
    auto refused = [](const std::string& id, const std::string& sender) {
        return "postfix/smtpd[1]: " + id +
               ": reject: RCPT from c[192.0.2.5]: 554 5.7.1 <y@z.test>: Recipient "
               "address rejected: You have reached the configured limit of 2; from=<" +
               sender + "> to=<y@z.test> proto=ESMTP helo=<h>";
    };
    const std::vector<std::string> m =
        mail("AC1", saslLine("AC1", "carol"), "carol@po9.test", {"r@remote.test"}, "smtp");
    // m: smtpd, cleanup, qmgr, delivery, removed.
    const struct {
        const char* name;
        std::vector<std::string> lines;
        const char* want;
    } cases[] = {
        {"refused before postfix names the sender",
         {m[0], m[1], refused("NOQUEUE", "carol@po9.test"), refused("NOQUEUE", "Carol@po9.test"), m[2], m[3],
          m[4]},
         "carol@po9.test 0 0 1 700 2 0"},
        {"refused after the sender is named, before the delivery",
         {m[0], m[1], m[2], refused("NOQUEUE", "carol@po9.test"), m[3], m[4]},
         "carol@po9.test 0 0 1 700 1 0"},
        {"a refused recipient beside a taken one",
         {m[0], refused("AC1", "carol@po9.test"), m[1], m[2], m[3], m[4]},
         "carol@po9.test 0 0 1 700 1 0"},
        {"never taken: no account", {refused("NOQUEUE", "carol@po9.test")}, ""},
    };
    for (const auto& c : cases) {
        LineWatcher w(shippedBlock());
        w.feed(c.lines);
        EXPECT_EQ(line(w, "carol@po9.test"), c.want) << c.name;
    }

    // Random senders refused by the thousand hold no more than the bound,
    // and the newest still count.
    LineWatcher w(shippedBlock());
    Logparse::Statistics& stats = w.stats();
    stats.heldBounds.names = 100;
    stats.heldBounds.bytes = 4096;
    for (int i = 0; i < 5000; ++i) w.feed({refused("NOQUEUE", "r" + std::to_string(i) + "@spam.test")});
    EXPECT_LE(stats.held.size(), 100u);
    EXPECT_LE(stats.heldBytes, 4096u);
    EXPECT_EQ(accounts(w), "");
    w.feed({refused("NOQUEUE", "carol@po9.test")});
    w.feed(m);
    EXPECT_EQ(line(w, "carol@po9.test"), "carol@po9.test 0 0 1 700 1 0");
}

// One outsider refused under thousands of random sender names (relay
// denied, from any address on the Internet) pushed a customer's held
// refusal out before her mail made her account: the names a client holds
// most give way first, so a flood evicts its own.
TEST(LogparseRulesTest, OneClientRefusedUnderManyNamesPushesOutNoOtherClientsHeldRefusal) {
    auto refused = [](const std::string& client, const std::string& sender) {
        return "postfix/smtpd[1]: NOQUEUE: reject: RCPT from " + client +
               ": 554 5.7.1 <y@z.test>: Recipient address rejected: Access denied; from=<" + sender +
               "> to=<y@z.test> proto=ESMTP helo=<h>";
    };
    const std::vector<std::string> m =
        mail("AC1", saslLine("AC1", "carol"), "carol@po9.test", {"r@remote.test"}, "smtp");
    const struct {
        const char* name;
        std::string pad;  // of the flood's names
        bool ipv6;        // a new address of one /64 for each name
    } floods[] = {{"short names fill the count", "", false},
                  {"long names fill the bytes", std::string(300, 'x'), false},
                  {"a new address of one IPv6 network each time", "", true}};
    for (const auto& f : floods) {
        LineWatcher w(shippedBlock());
        Logparse::Statistics& stats = w.stats();
        stats.heldBounds.names = 100;
        stats.heldBounds.bytes = 8192;
        w.feed({refused("c[192.0.2.5]", "carol@po9.test")});
        for (int i = 0; i < 5000; ++i)
            w.feed(
                {refused(f.ipv6 ? "unknown[2001:db8:1:2::" + std::to_string(i) + "]" : "unknown[203.0.113.9]",
                         f.pad + "r" + std::to_string(i) + "@spam.test")});
        EXPECT_LE(stats.held.size(), 100u) << f.name;
        EXPECT_LE(stats.heldBytes, 8192u) << f.name;
        w.feed(m);
        EXPECT_EQ(line(w, "carol@po9.test"), "carol@po9.test 0 0 1 700 1 0") << f.name;
    }
    for (const auto& [client, key] :
         std::vector<std::pair<std::string, std::string>>{{"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
                                                          {"::ffff:192.0.2.5", "::ffff:192.0.2.5"},
                                                          {"192.0.2.5", "192.0.2.5"},
                                                          {"", ""}})
        EXPECT_EQ(Logparse::clientKey(client), key) << client;
}

// With 2 kB names the parser held 0.5-0.9 GB and rewrote a 305 MB
// statistics file every tick: names are bounded by their bytes too, in
// the accounts and in the open mails.
TEST(LogparseRulesTest, LongNamesAreBoundedByTheirBytes) {
    qvtest::LogCapture log;
    LineWatcher w(shippedBlock());
    Logparse::Source& source = *w.sources()[0];
    source.statistics.bounds.outsideBytes = 64 << 10;
    source.sessionBounds.queuedBytes = 64 << 10;
    const std::string pad(2000, 'x');
    for (int m = 0; m < 200; ++m) {
        const std::string id = "LONG" + std::to_string(m);
        w.feed(mail(id, "", pad + std::to_string(m) + "@spam.test",
                    {"victim+" + pad + std::to_string(m) + "@po9.test"}));
        // Queued and never ended (a deferred mail to a long address).
        w.feed(mail("OPEN" + std::to_string(m), "", pad + "o" + std::to_string(m) + "@spam.test", {},
                    "virtual", false));
    }
    EXPECT_LE(source.statistics.outside.bytes, size_t(64 << 10));
    EXPECT_GE(source.statistics.outside.bytes, size_t(60 << 10));
    EXPECT_LT(Logparse::formatStatistics(source.statistics).size(), size_t(80 << 10));
    EXPECT_LE(source.queued.bytes, size_t(64 << 10));
    EXPECT_GT(source.queued.mails, 10u);
    EXPECT_TRUE(logged(log, " queued mails open at once (")) << testing::PrintToString(log.got);
    w.feed(mail("MINE1", "", "s@spam.test", {"victim@po9.test"}));
    EXPECT_EQ(line(w, "victim@po9.test"), "victim@po9.test 1 700 0 0 0 0");
}

// Clients that leave after DATA (1,000 in 23 s from one host) pushed real
// open mails out of the one table: a deferred mail lost its inbound count,
// taken when cleanup first saw it.
TEST(LogparseRulesTest, ClientsLeavingAfterDataPushOutNoQueuedMail) {
    qvtest::LogCapture log;
    LineWatcher w(shippedBlock());
    Logparse::Source& source = *w.sources()[0];
    source.sessionBounds.pendingMails = 100;
    w.feed({"postfix/smtpd[1]: DEF1: client=unknown[198.51.100.2]",
            "postfix/cleanup[2]: DEF1: message-id=<d@x>",
            "postfix/qmgr[3]: DEF1: from=<friend@remote.test>, size=700, nrcpt=1 (queue active)",
            "postfix/virtual[4]: DEF1: to=<victim@po9.test>, relay=virtual, delay=0.1, delays=0/0/0/0.1, "
            "dsn=4.2.2, status=deferred (mailbox full)"});
    for (int d = 0; d < 1000; ++d) {
        const std::string id = "DROP" + std::to_string(d);
        w.feed({clientLine(id), "postfix/cleanup[2]: " + id + ": message-id=<" + id + "@spam.test>"});
    }
    EXPECT_LE(source.pending.mails, 100u);
    EXPECT_TRUE(logged(log, "WARNING 101 mails open at once that postfix has not queued ("))
        << testing::PrintToString(log.got);
    // The retry an hour later.
    w.feed({"postfix/qmgr[3]: DEF1: from=<friend@remote.test>, size=700, nrcpt=1 (queue active)",
            "postfix/virtual[4]: DEF1: to=<victim@po9.test>, relay=virtual, delay=3600, delays=3600/0/0/0.1, "
            "dsn=2.0.0, status=sent (delivered to maildir)",
            "postfix/qmgr[3]: DEF1: removed"});
    EXPECT_EQ(line(w, "victim@po9.test"), "victim@po9.test 1 700 0 0 0 0");
    EXPECT_EQ(source.queued.mails, 0u);
    EXPECT_EQ(source.queued.bytes, 0u);
}

TEST(LogparseRulesTest, AccountsAreWrittenInByteOrderAfterExactHeader) {
    LineWatcher w(block("NEW: fSE in: <(.*)> (\\d+)()\n"));
    w.feed({"in: <b> 1", "in: <B> 1", "in: <a> 1", "in: <> 18446744073709551615", "in: <> 2"});
    std::string text = Logparse::formatStatistics(w.sources()[0]->statistics);
    EXPECT_EQ(
        text,
        "# <account name> <inbound count> <inbound size> <outbound count> <outbound size> <error count> "
        "<successfull count>\n"
        " 2 2 0 0 0 0\na 1 1 0 0 0 0\nb 2 2 0 0 0 0\n");
    EXPECT_EQ(text.find('\n'), 114u);
}

// The case-insensitive lookup used to walk the table in name order and take
// the first name equal but for ASCII case; the index must choose the same
// account, also among spellings made apart by exact lookups and among names
// put into the table directly.
TEST(LogparseRulesTest, FoldedLookupChoosesWhatTheWalkInNameOrderChose) {
    auto walk = [](std::map<std::string, int>& table, const std::string& name, bool exact) -> std::string {
        auto lower = [](std::string s) {
            for (char& c : s) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
            return s;
        };
        if (!exact)
            for (auto& [existing, n] : table)
                if (lower(existing) == lower(name)) return ++n, existing;
        ++table[name];
        return name;
    };
    std::mt19937 random(7);
    Logparse::Statistics stats;
    std::map<std::string, int> model;
    const char letters[] = {'a', 'A', 'b', 'B', '\xc4', '\xe4'};
    for (int step = 0; step < 20000; ++step) {
        std::string name(1 + random() % 3, ' ');
        for (char& c : name) c = letters[random() % sizeof letters];
        bool exact = random() % 3 == 0;
        if (step % 1000 == 999) {
            // Filled in directly, as a caller holding the table may do.
            stats.accounts[name].inboundCount += 1;
            model[name] += 1;
            continue;
        }
        std::string chosen = walk(model, name, exact);
        Logparse::AccountStats* got =
            Logparse::getAccountStats(stats, name, exact, Logparse::NewAccount::OUTSIDE);
        ASSERT_NE(got, nullptr);
        ++got->inboundCount;
        ASSERT_EQ(got, &stats.accounts.at(chosen)) << testing::PrintToString(name) << " exact " << exact;
    }
    std::map<std::string, int> counts;
    for (const auto& [name, a] : stats.accounts) counts[name] = int(a.inboundCount);
    EXPECT_EQ(counts, model);
}

TEST(LogparseRulesTest, StaleSessionsAreDiscardedAfterSevenDays) {
    qvtest::LogCapture log;
    LineWatcher w(block(std::string(sessionRules) + "DONE: IO qmgr: (\\w+): (removed)\n"));
    auto& source = *w.sources()[0];
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    source.clock = [&] { return now; };
    w.feed({"qmgr: OLD: from=<s@x>, size=5", "qmgr: NEW: from=<n@x>, size=5"});
    now += Logparse::staleAfter;
    w.feed({"smtp: NEW: to=<r@y>"});
    Logparse::discardStaleSessions(source);  // exactly 7 days: kept
    EXPECT_EQ(source.sessions.size(), 2u);
    now += std::chrono::seconds(1);
    Logparse::discardStaleSessions(source);
    ASSERT_EQ(source.sessions.size(), 1u);
    EXPECT_TRUE(source.sessions.count("NEW"));
    EXPECT_TRUE(log.contains("DEBUG Discarded 1 stale session(s)"));
    w.feed({"qmgr: OLD: removed"});  // counted from its own line alone
    EXPECT_EQ(accounts(w), "");
}

TEST(LogparseRulesTest, TwoBlocksOfOneNameCountApart) {
    qvtest::TempDir dir;
    LPConfiguration cfg = readConfiguration(
        dir.write("c.conf", "/log\nNEW: fSE in <(.*)> (\\d+)()\n/log\nNEW: fSO in <(.*)> (\\d+)()\n"));
    LineWatcher w(cfg.logfiles()[0]);
    w.addLogfile(cfg.logfiles()[1]);
    w.feed({"in <a> 3"});
    EXPECT_EQ(accounts(w, 0), "a 1 3 0 0 0 0\n");
    EXPECT_EQ(accounts(w, 1), "a 0 0 1 3 0 0\n");
}

}  // namespace
