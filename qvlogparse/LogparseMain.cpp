#include "LogparseMain.h"

#include "LPConfiguration.h"
#include "Logparse.h"
#include "Util/Cli.h"
#include "Util/ConfigCheck.h"
#include "Util/Daemon.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherSignal.h"
#include "Util/ExceptionTracer.h"
#include "Util/Log.h"
#include "Util/LogChannelConsole.h"
#include "Util/Pid.h"
#include "Util/Proctitle.h"
#include "Util/WatcherPtr.h"

#include <getopt.h>
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#ifndef QVLOGPARSE_GIT_COMMIT
#define QVLOGPARSE_GIT_COMMIT "unknown"
#endif

namespace LogparseMain {
namespace {

constexpr Cli::Frontend front("qvlogparse", Cli::Frontend::Red::InsideBrackets);

const char* const banner[] = {
    R"(                   _                                      )",
    R"(   __ ___   __    | | ___   __ _ _ __   __ _ _ __ ___  ___ )",
    R"(  / _` \ \ / /____| |/ _ \ / _` | '_ \ / _` | '__/ __|/ _ \)",
    R"( | (_| |\ V /_____| | (_) | (_| | |_) | (_| | |  \__ \  __/)",
    R"(  \__, | \_/      |_|\___/ \__, | .__/ \__,_|_|  |___/\___|)",
    R"(     |_|                   |___/|_|                        )",
};
const char* const closing[] = {
    "-----------------------------------------------------------",
    " Quelvane hosting control panel - mail log parser",
};

}  // namespace

ParseResult parseOptions(int argc, char** argv, Options& options) {
    options.program = argc > 0 ? argv[0] : "qvlogparse";
    static const struct option longOptions[] = {
        {"config", required_argument, nullptr, 'c'}, {"debug", no_argument, nullptr, 'd'},
        {"foreground", no_argument, nullptr, 'f'},   {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},      {nullptr, 0, nullptr, 0}};
    opterr = 0;
    optind = 0;  // fresh scan, also when called more than once
    int c;
    while ((c = getopt_long(argc, argv, ":c:dfhv", longOptions, nullptr)) != -1) {
        switch (c) {
            case 'c':
                options.configPath = optarg;
                break;
            case 'd':
                options.debug = true;
                break;
            case 'f':
                options.foreground = true;
                break;
            case 'h':
                return HELP;
            case 'v':
                return VERSION;
            case ':':
                front.error(options.program, front.withArg("option '-%s' requires an argument.",
                                                           std::string(1, char(optopt))));
                return CLI_ERROR;
            default:
                front.error(options.program, front.withArg("unknown option '-%s'",
                                                           Cli::unknownOption(optopt, argv[optind - 1])));
                return CLI_ERROR;
        }
    }
    if (optind < argc) {
        front.error(options.program, front.tr("too many arguments"));
        return CLI_ERROR;
    }
    return RUN;
}

void printUsage(const Options& options) {
    std::string config = std::string("-c, --config=") + front.tr("FILE");
    printf("%s %s [%s]\n\n", front.tr("Usage:"), options.program.c_str(), front.tr("options"));
    printf("  %-21s%s\n", config.c_str(), front.tr("use configuration file FILE"));
    printf("%23s%s %s\n", "", front.tr("default:"), "/etc/quelvane/qvlogparse.conf");
    printf("  -d                   %s\n", front.tr("run in foreground for debugging"));
    printf("  -f, --foreground     %s\n", front.tr("run in foreground, log to the console"));
    printf("  -h, --help           %s\n", front.tr("show this help"));
    printf("  -v, --version        %s\n", front.tr("show program version"));
}

namespace {

void printHelp(const Options& options) {
    bool tty = isatty(STDOUT_FILENO);
    const char* on = tty ? "\33[31m" : "";
    const char* off = tty ? "\33[0m" : "";
    for (const char* line : banner) printf("%s%s%s\n", on, line, off);
    printf("\n");
    printUsage(options);
    printf("\n");
    for (const char* line : closing) printf("%s%s%s\n", on, line, off);
    printf("\n");
}

// A file source that is not there is followed once it appears; said at the
// start, while someone still reads standard error, since a wrong path (a host
// whose postfix logs only to the journal) would otherwise give empty
// statistics without a word.
void warnOfMissingFiles(const LPConfiguration& cfg) {
    for (const auto& source : cfg.logfiles()) {
        if (source.type != LPConfiguration::LogfileType::FILE) continue;
        struct stat st;
        if (stat(source.name.c_str(), &st) == 0) continue;
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "Log file '%s' does not exist (%s); it is read once it appears. A postfix that "
                     "logs to the journal is read with the source 'journald: postfix@-.service'",
                     source.name.c_str(), strerror(errno));
    }
}

// A block with rules of its own and without the shipped rules file keeps
// them through every upgrade: the shipped fixes never reach it.
void warnOfOwnRules(const LPConfiguration& cfg) {
    for (const auto& source : cfg.logfiles()) {
        if (source.ownRules == 0 || std::find(source.includes.begin(), source.includes.end(),
                                              QVLOGPARSE_SHIPPED_RULES) != source.includes.end())
            continue;
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "Source '%s' has %zu rule lines of its own and no 'INCLUDE: %s': the rules shipped with "
                     "this version, and their fixes, do not reach it",
                     Log::value(source.name).c_str(), source.ownRules, QVLOGPARSE_SHIPPED_RULES);
    }
}

// A journal source names a unit; a misspelt one counts nothing, for ever.
// Units come from unit files (an instance from its template's).
void warnOfUnknownUnits(const LPConfiguration& cfg) {
    static const char* const dirs[] = {"/etc/systemd/system", "/run/systemd/system",
                                       "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
                                       "/lib/systemd/system"};
    for (const auto& source : cfg.logfiles()) {
        if (source.type != LPConfiguration::LogfileType::JOURNALD) continue;
        std::string file = source.name;
        const size_t at = file.find('@');
        const size_t dot = file.rfind('.');
        if (at != std::string::npos && dot != std::string::npos && dot > at) file.erase(at + 1, dot - at - 1);
        bool found = file.find('/') == std::string::npos &&
                     std::any_of(std::begin(dirs), std::end(dirs), [&](const char* dir) {
                         struct stat st;
                         return ::stat((std::string(dir) + "/" + file).c_str(), &st) == 0;
                     });
        if (!found)
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "Journal source '%s': no unit of that name is installed (no unit file '%s' under "
                         "/etc, /run, /usr/local/lib, /usr/lib or /lib systemd/system); nothing is counted "
                         "until one logs under that name",
                         Log::value(source.name).c_str(), Log::value(file).c_str());
    }
}

// From the configuration on; the console channel is handed in so that the
// daemon can drop it once detached.
int runDaemon(const Options& options, std::unique_ptr<LogChannelConsole>& console) {
    QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Quelvane log parser daemon starting...");
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Git commit: " QVLOGPARSE_GIT_COMMIT);

    std::unique_ptr<LPConfiguration> cfg;
    try {
        cfg = std::make_unique<LPConfiguration>(readConfiguration(options.configPath));
        // Files it writes, in directories that must be there already: a
        // missing one is the file's to fix, not a start to retry.
        ConfigCheck::parentDirectory("!PID-FILE", cfg->pidFile());
        // A directory the unit's sandbox keeps read-only (ProtectSystem=full:
        // /etc, /usr, /boot) cannot take it, however often it is restarted.
        const size_t slash = cfg->pidFile().find_last_of('/');
        const std::string pidDir =
            slash == std::string::npos ? "." : cfg->pidFile().substr(0, slash ? slash : 1);
        if (access(pidDir.c_str(), W_OK) != 0 && errno == EROFS)
            throw ConfigError("!PID-FILE", cfg->pidFile(),
                              "its directory '" + pidDir + "' is on a read-only file system");
        if (!cfg->statusFile().empty()) ConfigCheck::parentDirectory("!STATUS-FILE", cfg->statusFile());
        for (const auto& source : cfg->logfiles())
            if (!source.outputFile.empty()) ConfigCheck::parentDirectory("OUTPUT-FILE", source.outputFile);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s: %s\n", options.program.c_str(), e.what());
        return Cli::ExitConfig;
    }
    std::unique_ptr<Pid> pid;
    try {
        pid = std::make_unique<Pid>(cfg->pidFile());
    } catch (const std::exception& e) {
        // Another instance holds it, or it cannot be made: a start that is
        // retried fails the same way, so it is the configuration's fault.
        fprintf(stderr, "%s: %s\n", options.program.c_str(),
                ConfigError("!PID-FILE", cfg->pidFile(), e.what()).what());
        return Cli::ExitConfig;
    }
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Created PID file");
    warnOfMissingFiles(*cfg);
    warnOfUnknownUnits(*cfg);
    warnOfOwnRules(*cfg);

    const bool detach = !options.debug && !options.foreground;
    if (detach) {
        try {
            if (!Daemon::detach(*pid)) return 0;
        } catch (const std::exception&) {
            // The daemon has told standard error why it could not start.
            return Cli::ExitIoErr;
        }
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "fork() successful...");
    }

    int rc = 0;
    {
        EventLoop loop;
        std::unique_ptr<Logparse> logparse;
        try {
            logparse = std::make_unique<Logparse>(loop, *cfg);
        } catch (const std::exception& e) {
            // Still before detachDone: standard error is the starter's.
            fprintf(stderr, "%s: %s\n", options.program.c_str(), e.what());
            pid->remove();
            return Cli::ExitIoErr;
        }
        Logparse& lp = *logparse;
        WatcherPtr<EventWatcherSignal> onInt(loop.watchSignal(SIGINT, [&](int) {
            QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Got INT signal, shutting down gracefully");
            lp.stop(false);
        }));
        WatcherPtr<EventWatcherSignal> onTerm(loop.watchSignal(SIGTERM, [&](int) {
            QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Got TERM signal, shutting down immediately");
            lp.stop(true);
        }));
        Daemon::ignoreSignals({SIGQUIT, SIGPIPE, SIGUSR2});
        WatcherPtr<EventWatcherSignal> onUsr1(loop.watchSignal(SIGUSR1, [&](int) {
            QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Got USR1 signal, dumping stats");
            lp.tick();
        }));

        if (detach) {
            Daemon::detachDone(*pid);
            console.reset();
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "forked into background");
        }

        try {
            lp.run();
        } catch (const std::exception& e) {
            QV_LOG_NOPOS(Log::EMERG, Log::Category::Default, "Uncaught exception: %s", e.what());
            rc = Cli::ExitSoftware;
        }
        // Stopping the watchers gives these signals back their default
        // action: a late one would end the daemon before its pid file is
        // gone. Blocked in its one thread, they stay pending until the exit.
        Daemon::ignoreSignals({SIGINT, SIGTERM, SIGUSR1});
        onUsr1.reset();
        onTerm.reset();
        onInt.reset();
        pid->remove();
        logparse.reset();
    }
    Daemon::cleanup();
    return rc;
}

}  // namespace

int run(int argc, char** argv) {
    auto console = std::make_unique<LogChannelConsole>(Log::INFO, std::list<uint8_t>{});
    ExceptionTracer::enable();
    setlocale(LC_ALL, "");
    bindtextdomain("qvlogparse", "/usr/share/locale");
    textdomain("qvlogparse");
    Daemon::cleanEnv({"LANG", "TZ"});
    Proctitle::init(argc, argv);

    Options options;
    switch (parseOptions(argc, argv, options)) {
        case CLI_ERROR:
            return Cli::ExitUsage;
        case HELP:
            printHelp(options);
            return 0;
        case VERSION:
            printf("qvlogparse version %s (build %s)\n", "2.0.0", "18139");
            return 0;
        case RUN:
            break;
    }
    if (options.debug) console->setLevel(Log::DEBUG);
    if (!Daemon::safeInit()) {
        fprintf(stderr, "%s: %s\n", options.program.c_str(), Daemon::getError().c_str());
        return Cli::ExitOsErr;
    }
    return runDaemon(options, console);
}

}  // namespace LogparseMain
