// Throughput of the log parser's library, for bench/logparse/run.
//
//   qvlogparse_bench generate LINES FILE   write a postfix log of LINES lines
//   qvlogparse_bench parse CONF            read the first block's whole file
//                                          (as a saved position 0 would) and
//                                          print lines per second
//   qvlogparse_bench senders N             N distinct senders under an f rule
//   qvlogparse_bench tick N                writing a statistics file of N accounts
//   qvlogparse_bench attack MAILS FILE     write an outsider's log: MAILS mails from
//                                          2 kB senders to 1,000 2 kB victim+N@
//                                          recipients each, 10 clients that
//                                          leave after DATA a mail, and a new
//                                          customer's mail every 10th
//   qvlogparse_bench floodlog MAILS FILE   write a local account's flood: MAILS
//                                          mails from new short sender names,
//                                          a new customer's mail every 1,000th;
//                                          with "refusals", an outsider's refusal
//                                          under a new sender name beside each;
//                                          with "sasl", the flood is an SMTP
//                                          AUTH customer's, not a local uid's
//   qvlogparse_bench flood N [uid MAILBOXES] N one-time 1.8 kB names of the
//                                          host's own; with uid, a local
//                                          user's, after MAILBOXES mailboxes
#include "LPConfiguration.h"
#include "LogWatcherFile.h"
#include "Logparse.h"
#include "Util/EventLoop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// One mail in 6 lines, plus a reject every tenth mail.
int generate(long lines, const char* path) {
    FILE* f = fopen(path, "w");
    if (!f) return perror(path), 1;
    long written = 0;
    for (long m = 0; written < lines; ++m) {
        char id[32];
        snprintf(id, sizeof id, "%09lX", m);
        const char* t = "Dec 14 05:00:02 mx";
        written += fprintf(f, "%s postfix/smtpd[1001]: %s: client=c.example.test[192.0.2.5]\n", t, id) > 0;
        written += fprintf(f, "%s postfix/cleanup[1002]: %s: message-id=<m%ld@example.test>\n", t, id, m) > 0;
        written +=
            fprintf(
                f,
                "%s postfix/qmgr[900]: %s: from=<user%ld@example.test>, size=%ld, nrcpt=1 (queue active)\n",
                t, id, m % 500, 1000 + m % 7000) > 0;
        written +=
            fprintf(
                f,
                "%s postfix/smtp[1003]: %s: to=<rcpt%ld@remote.test>, relay=mx.remote.test[198.51.100.7]:25, "
                "delay=1.2, delays=0.1/0/0.5/0.6, dsn=2.0.0, status=%s (250 2.0.0 Ok)\n",
                t, id, m % 2000, m % 50 ? "sent" : "bounced") > 0;
        written += fprintf(f, "%s postfix/qmgr[900]: %s: removed\n", t, id) > 0;
        if (m % 10 == 0)
            written +=
                fprintf(f,
                        "%s postfix/smtpd[1004]: NOQUEUE: reject: RCPT from unknown[203.0.113.9]: 554 5.7.1 "
                        "<s@v.test>: Relay access denied; from=<x%ld@spam.test> to=<s@v.test> proto=ESMTP "
                        "helo=<spam>\n",
                        t, m % 100) > 0;
    }
    fclose(f);
    return 0;
}

// What an outsider sends: names that fill the account table, mails that
// never end; between them the host's own users' mail.
int attack(long mails, const char* path) {
    FILE* f = fopen(path, "w");
    if (!f) return perror(path), 1;
    const char* t = "Dec 14 05:00:02 mx";
    const std::string pad(2000, 'x');
    long dropped = 0;
    for (long m = 0; m < mails; ++m) {
        char id[32];
        snprintf(id, sizeof id, "A%08lX", m);
        fprintf(f, "%s postfix/smtpd[1001]: %s: client=unknown[203.0.113.9]\n", t, id);
        fprintf(f, "%s postfix/cleanup[1002]: %s: message-id=<a%ld@spam.test>\n", t, id, m);
        fprintf(f, "%s postfix/qmgr[900]: %s: from=<%s%ld@spam.test>, size=900, nrcpt=1000 (queue active)\n",
                t, id, pad.c_str(), m);
        for (int r = 0; r < 1000; ++r)
            fprintf(f,
                    "%s postfix/virtual[1003]: %s: to=<victim+%s%ld@po9.test>, relay=virtual, delay=0.1, "
                    "delays=0/0/0/0.1, dsn=2.0.0, status=sent (delivered to maildir)\n",
                    t, id, pad.c_str(), m * 1000 + r);
        fprintf(f, "%s postfix/qmgr[900]: %s: removed\n", t, id);
        for (int d = 0; d < 10; ++d, ++dropped) {
            fprintf(f, "%s postfix/smtpd[1004]: D%08lX: client=unknown[203.0.113.9]\n", t, dropped);
            fprintf(f, "%s postfix/cleanup[1002]: D%08lX: message-id=<d%ld@spam.test>\n", t, dropped,
                    dropped);
        }
        if (m % 10 == 0) {
            fprintf(
                f,
                "%s postfix/submission/smtpd[1005]: L%08lX: client=unknown[192.0.2.5], sasl_method=PLAIN, "
                "sasl_username=new%ld@po9.test\n",
                t, m, m);
            fprintf(f, "%s postfix/cleanup[1002]: L%08lX: message-id=<l%ld@po9.test>\n", t, m, m);
            fprintf(
                f, "%s postfix/qmgr[900]: L%08lX: from=<new%ld@po9.test>, size=500, nrcpt=1 (queue active)\n",
                t, m, m);
            fprintf(f,
                    "%s postfix/virtual[1003]: L%08lX: to=<box%ld@po9.test>, relay=virtual, delay=0.1, "
                    "delays=0/0/0/0.1, dsn=2.0.0, status=sent (delivered to maildir)\n",
                    t, m, m);
            fprintf(f, "%s postfix/qmgr[900]: L%08lX: removed\n", t, m);
        }
    }
    fclose(f);
    return 0;
}

// A local account's sustained flood: `mails` local submissions, each from a
// new short sender name (pickup's uid= makes each one of the host's own),
// and a new customer's authenticated mail to a new mailbox every 1,000th.
int floodLog(long mails, const char* path, bool refusals, bool sasl) {
    FILE* f = fopen(path, "w");
    if (!f) return perror(path), 1;
    const char* t = "Dec 14 05:00:02 mx";
    for (long m = 0; m < mails; ++m) {
        if (sasl)
            fprintf(
                f,
                "%s postfix/submission/smtpd[1006]: P%08lX: client=unknown[192.0.2.7], sasl_method=PLAIN, "
                "sasl_username=mallory@po9.test\n",
                t, m);
        else
            fprintf(f, "%s postfix/pickup[1001]: P%08lX: uid=33 from=<r%ld>\n", t, m, m);
        fprintf(f, "%s postfix/cleanup[1002]: P%08lX: message-id=<p%ld@po9.test>\n", t, m, m);
        fprintf(f, "%s postfix/qmgr[900]: P%08lX: from=<r%ld@po9.test>, size=900, nrcpt=1 (queue active)\n",
                t, m, m);
        fprintf(f,
                "%s postfix/smtp[1003]: P%08lX: to=<x@remote.test>, relay=mx.remote.test[192.0.2.9]:25, "
                "delay=0.1, delays=0/0/0/0.1, dsn=2.0.0, status=sent (250 ok)\n",
                t, m);
        fprintf(f, "%s postfix/qmgr[900]: P%08lX: removed\n", t, m);
        if (refusals)
            fprintf(f,
                    "%s postfix/smtpd[1004]: NOQUEUE: reject: RCPT from unknown[203.0.113.9]: 554 5.7.1 "
                    "<x@remote.test>: Relay access denied; from=<s%ld@spam.test> to=<x@remote.test> "
                    "proto=ESMTP helo=<h>\n",
                    t, m);
        if (m % 1000 == 999) {
            fprintf(
                f,
                "%s postfix/submission/smtpd[1005]: L%08lX: client=unknown[192.0.2.5], sasl_method=PLAIN, "
                "sasl_username=new%ld@po9.test\n",
                t, m, m);
            fprintf(f, "%s postfix/cleanup[1002]: L%08lX: message-id=<l%ld@po9.test>\n", t, m, m);
            fprintf(
                f, "%s postfix/qmgr[900]: L%08lX: from=<new%ld@po9.test>, size=500, nrcpt=1 (queue active)\n",
                t, m, m);
            fprintf(f,
                    "%s postfix/virtual[1003]: L%08lX: to=<box%ld@po9.test>, relay=virtual, delay=0.1, "
                    "delays=0/0/0/0.1, dsn=2.0.0, status=sent (delivered to maildir)\n",
                    t, m, m);
            fprintf(f, "%s postfix/qmgr[900]: L%08lX: removed\n", t, m);
        }
    }
    fclose(f);
    return 0;
}

int parse(const char* confPath) {
    LPConfiguration cfg = readConfiguration(confPath);
    const auto& block = cfg.logfiles().at(0);
    struct stat st;
    if (stat(block.name.c_str(), &st) != 0) return perror(block.name.c_str()), 1;
    EventLoop loop;
    LogWatcherFile watcher(loop, block, json{{"inode", st.st_ino}, {"readpos", 0}});
    auto start = Clock::now();
    watcher.start();  // reads the first part; the loop reads the rest
    while (watcher.backlog()) loop.run();
    double secs = since(start);
    long lines = 0;
    std::ifstream in(block.name);
    for (std::string l; std::getline(in, l);) ++lines;
    // A digest of every account's figures: rules that read the log alike give the same one.
    uint64_t digest = 1469598103934665603ull;
    for (const auto& [name, a] : watcher.sources()[0]->statistics.accounts)
        for (uint64_t v : {uint64_t(std::hash<std::string>()(name)), a.inboundSize, a.inboundCount,
                           a.outboundSize, a.outboundCount, a.errorCount, a.successCount})
            digest = (digest ^ v) * 1099511628211ull;
    const Logparse::Statistics& stats = watcher.sources()[0]->statistics;
    size_t newCustomers = 0;
    for (const auto& [name, a] : stats.accounts)
        newCustomers +=
            (name.rfind("new", 0) == 0 && a.outboundCount) + (name.rfind("box", 0) == 0 && a.inboundCount);
    printf(
        "lines=%ld seconds=%.3f lines_per_second=%.0f accounts=%zu digest=%016llx statistics_bytes=%zu "
        "open_mails=%zu customers_counted=%zu\n",
        lines, secs, double(lines) / secs, stats.accounts.size(), static_cast<unsigned long long>(digest),
        Logparse::formatStatistics(stats).size(), watcher.sources()[0]->sessions.size(), newCustomers);
    return 0;
}

LPConfiguration::Logfile senderBlock() {
    char dir[] = "/tmp/qvlpbench.XXXXXX";
    if (!mkdtemp(dir)) exit(1);
    std::string conf = std::string(dir) + "/c.conf";
    std::ofstream(conf) << "/bench\nNEW: fSO from=<([^>]*)>, size=(\\d+)()\n";
    LPConfiguration cfg = readConfiguration(conf);
    unlink(conf.c_str());
    rmdir(dir);
    return cfg.logfiles()[0];
}

// utf8: the lines spell the names with a long s, which folds to s: the
// lookup folds them with ICU as postfix does.
int senders(long n, bool utf8) {
    Logparse::Source source(senderBlock());
    // The table is filled first: the search under test is the one a new line
    // pays, with n accounts already known, in another letter case.
    for (long i = 0; i < n; ++i)
        Logparse::getAccountStats(source.statistics, "sender" + std::to_string(i) + "@example.test", true,
                                  Logparse::NewAccount::OWN);
    const long lines = 500000;
    std::string line;
    auto start = Clock::now();
    for (long i = 0; i < lines; ++i) {
        line = std::string("qmgr: from=<") +
               (utf8 ? "\xc5\xbf"
                       "ender"
                     : "Sender") +
               std::to_string(i * 7919 % n) + "@example.test>, size=100";
        Logparse::applyRules(source, line.data(), line.size());
    }
    double secs = since(start);
    printf("senders=%ld%s lines=%ld seconds=%.3f lines_per_second=%.0f accounts=%zu\n", n,
           utf8 ? " utf8" : "", lines, secs, double(lines) / secs, source.statistics.accounts.size());
    return 0;
}

// A flood of n one-time 1.8 kB names of the host's own into the default
// bounds (16 MiB, 200,000 names), a new name after every 1,000: names per
// second, and whether each new one was counted. With a uid, the flood is
// that local user's, after `mailboxes` short mailbox names with a mail each
// (the room left to the flood's share), the new names another user's, and
// the mailboxes kept are counted.
int flood(long n, std::optional<uint32_t> uid, long mailboxes) {
    Logparse::Statistics stats;
    const std::string pad(1800, 'x');
    long newcomers = 0, counted = 0;
    for (long i = 0; i < mailboxes; ++i)
        ++Logparse::getAccountStats(stats, "box" + std::to_string(i) + "@po9.test", false,
                                    Logparse::NewAccount::OWN)
              ->inboundCount;
    auto start = Clock::now();
    for (long i = 0; i < n; ++i) {
        if (Logparse::AccountStats* a = Logparse::getAccountStats(
                stats, std::to_string(i) + pad + "@po9.test", false, Logparse::NewAccount::OWN, uid))
            ++a->outboundCount;
        if (i % 1000 == 999) {
            ++newcomers;
            // With a flooding uid, the newcomer is another local user's sender.
            Logparse::AccountStats* a = Logparse::getAccountStats(
                stats, "newcomer" + std::to_string(i) + "@po9.test", false, Logparse::NewAccount::OWN,
                uid ? std::optional<uint32_t>(1000) : uid);
            if (a && ++a->inboundCount) ++counted;
        }
    }
    double secs = since(start);
    long kept = 0;
    for (long i = 0; i < mailboxes; ++i)
        kept += stats.accounts.count("box" + std::to_string(i) + "@po9.test");
    printf(
        "flood=%ld seconds=%.3f names_per_second=%.0f held=%zu bytes=%zu dropped=%llu "
        "newcomers_counted=%ld/%ld mailboxes_kept=%ld/%ld\n",
        n, secs, double(n) / secs, stats.own.names, stats.own.bytes,
        static_cast<unsigned long long>(stats.droppedNames), counted, newcomers, kept, mailboxes);
    return 0;
}

int tick(long n) {
    char dir[] = "/tmp/qvlpbench.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    Logparse::Statistics stats;
    stats.path = std::string(dir) + "/smtp.stats";
    for (long i = 0; i < n; ++i)
        stats.accounts["user" + std::to_string(i) + "@example.test"].inboundCount = i;
    auto start = Clock::now();
    Logparse::writeStatsFile(stats);
    double secs = since(start);
    printf("accounts=%ld write_seconds=%.4f\n", n, secs);
    unlink(stats.path.c_str());
    rmdir(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "generate" && argc == 4) return generate(atol(argv[2]), argv[3]);
    if (mode == "parse" && argc == 3) return parse(argv[2]);
    if (mode == "senders" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "utf8")))
        return senders(atol(argv[2]), argc == 4);
    if (mode == "flood" && argc == 3) return flood(atol(argv[2]), std::nullopt, 0);
    if (mode == "flood" && argc == 5 && std::string(argv[3]) == "uid")
        return flood(atol(argv[2]), 33, atol(argv[4]));
    if (mode == "tick" && argc == 3) return tick(atol(argv[2]));
    if (mode == "attack" && argc == 4) return attack(atol(argv[2]), argv[3]);
    if (mode == "floodlog" &&
        (argc == 4 || (argc == 5 && (std::string(argv[4]) == "refusals" || std::string(argv[4]) == "sasl"))))
        return floodLog(atol(argv[2]), argv[3], argc == 5 && std::string(argv[4]) == "refusals",
                        argc == 5 && std::string(argv[4]) == "sasl");
    fprintf(stderr,
            "usage: %s generate LINES FILE | parse CONF | senders N [utf8] | tick N | attack MAILS FILE | "
            "flood N [uid MAILBOXES] | floodlog MAILS FILE [refusals|sasl]\n",
            argv[0]);
    return 64;
}
