/*
 * Runs the qvbackup program from its command line to its exit code. run() prepares logging,
 * locale, environment and process title, then parseOptions() fills a Settings and returns the
 * action to take. Help, version and the sshpass helper finish within run(), while the plain start
 * goes on to runDaemon(), which hands a ClientChild to the Supervisor. The environment is cleaned
 * before options are parsed, so every action runs with the reduced set, and scope guards do the
 * cleanup on each return.
 */
#include "BackupMain.h"

#include "ClientChild.h"
#include "Options.h"
#include "ScopeGuard.h"
#include "SshPass.h"
#include "Util/Cli.h"
#include "Util/ConfigCheck.h"
#include "Util/Daemon.h"
#include "Util/ExceptionTracer.h"
#include "Util/Log.h"
#include "Util/LogChannelConsole.h"
#include "Util/LogChannelFile.h"
#include "Util/Proctitle.h"
#include "Util/Supervisor.h"
#include "Util/cURLpp.h"

#include <getopt.h>
#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>

#ifndef QVBACKUP_GIT_COMMIT
// Used when the build defines no commit. A replacement must also be a string literal, because the
// debug line joins it to its text at compile time.
#define QVBACKUP_GIT_COMMIT "000000000"
#endif

namespace BackupMain {
namespace {

constexpr uint32_t SEGMENT_PROJECT = 4662;
constexpr size_t SEGMENT_SIZE = 280;
constexpr const char* LOG_FILE = "/var/log/qvbackup.log";
constexpr const char* VERSION_TEXT = "3.3.0";
constexpr const char* BUILD_TEXT = "18139";
// Return value for a long option with no short letter. It lies above every character code, so it
// cannot clash with one.
constexpr int SSHPASS_OPTION = 1000;

constexpr const char* RED = "\033[31m";
constexpr const char* RESET = "\033[0m";

constexpr Cli::Frontend front("qvbackup", Cli::Frontend::Red::AroundBrackets);

void optionError(const Settings& settings, const char* format, const std::string& argument = {}) {
    front.error(settings.program, front.withArg(format, argument));
}

const char* const BANNER[] = {
    "                  _                _                     (R)",
    "  __ ___   __    | |__   __ _  ___| | ___   _ _ __",
    " / _` \\ \\ / /____| '_ \\ / _` |/ __| |/ / | | | '_ \\",
    "| (_| |\\ V /_____| |_) | (_| | (__|   <| |_| | |_) |",
    " \\__, | \\_/      |_.__/ \\__,_|\\___|_|\\_\\\\__,_| .__/   Quelvane Backup System",
};

void printBannerAndUsage(const Settings& settings) {
    // Colour codes are written only to a terminal, so redirected help text stays free of escape
    // sequences.
    const bool tty = isatty(STDOUT_FILENO);
    printf("%s", tty ? RED : "");
    for (const char* line : BANNER) printf("%s\n", line);
    printf("%s\n", tty ? RESET : "");
    printUsage(settings);
    printf("%s%s\n%s%s\n\n", tty ? RED : "", std::string(78, '_').c_str(),
           " Quelvane hosting control panel - backup daemon", tty ? RESET : "");
    fflush(stdout);
}

}  // namespace

Action parseOptions(int argc, char** argv, Settings& settings) {
    if (argc > 0) settings.program = argv[0];
    // Long options return the letter of their short twin, so both forms share one case below.
    static const struct option longOptions[] = {{"debug", no_argument, nullptr, 'd'},
                                                {"foreground", no_argument, nullptr, 'f'},
                                                {"help", no_argument, nullptr, 'h'},
                                                {"socket", required_argument, nullptr, 'l'},
                                                {"pid", required_argument, nullptr, 'p'},
                                                {"version", no_argument, nullptr, 'v'},
                                                {"sshpass", no_argument, nullptr, SSHPASS_OPTION},
                                                {nullptr, 0, nullptr, 0}};
    // Stops getopt from printing its own messages; the '?' case reports errors in the program's
    // format.
    opterr = 0;
    optind = 0;  // a fresh scan, also when called more than once
    Action result = RUN;
    int c;
    // The leading '+' ends the scan at the first operand, so options of a command given after
    // --sshpass are left to that command. In "--sshpass ssh -p 22" the -p is not taken as the pid
    // file.
    while ((c = getopt_long(argc, argv, "+dfhk:l:p:sv", longOptions, nullptr)) != -1) {
        switch (c) {
            case '?':
                if (optopt == 'l' || optopt == 'p')
                    optionError(settings, "option '-%s' requires an argument.",
                                Cli::unknownOption(optopt, ""));
                else
                    optionError(settings, "unknown option '-%s'",
                                Cli::unknownOption(optopt == SSHPASS_OPTION ? 0 : optopt, argv[optind - 1]));
                return CLI_ERROR;
            case 'd':
                settings.debug = true;
                break;
            case 'f':
                settings.foreground = true;
                break;
            case 'l':
                // The agent's own setting names it "socket:<path>"; a bare
                // path is taken too.
                settings.socketPath = optarg;
                // Drops the 7 characters of "socket:", so that the directory check sees a plain
                // path. runDaemon() puts the prefix back for ClientChild.
                if (settings.socketPath.starts_with("socket:")) settings.socketPath.erase(0, 7);
                break;
            case 'p':
                settings.pidFile = optarg;
                break;
            // Returns at once, so whatever follows -h is not parsed or checked.
            case 'h':
                return HELP;
            case 'v':
            case SSHPASS_OPTION:
                // The result differs from RUN only after an earlier --sshpass, so a second
                // --sshpass or a --version after it is refused.
                if (result != RUN) {
                    optionError(settings, "called with multiple incompatible commands (use '-h' for help)");
                    return CLI_ERROR;
                }
                if (c == 'v') return VERSION;
                result = SSHPASS;
                break;
            default:
                // -k and -s are taken by the scanner but mean nothing.
                optionError(settings, "unknown option '-%s'", Cli::unknownOption(c, ""));
                return CLI_ERROR;
        }
    }
    // Only the sshpass helper may have operands. firstOperand is the argv index at which they
    // start, and run() uses it to cut off the program's own options.
    if (result == SSHPASS || optind >= argc) {
        settings.firstOperand = optind;
        return result;
    }
    optionError(settings, "too many arguments");
    return CLI_ERROR;
}

void printUsage(const Settings& settings) {
    printf("%s %s [%s] [%s]\n\n", front.tr("Usage:"), settings.program.c_str(), front.tr("options"),
           front.tr("command"));
    printf("%s\n", front.tr("Options:"));
    printf("  -d                   %s (%s)\n", front.tr("run in debug mode"),
           front.tr("more verbose output"));
    printf("  -f, --foreground     %s\n", front.tr("run in foreground"));
    printf("  -l, --qvcp           %s\n", front.tr("local Quelvane socket to connect to"));
    printf("                       %s %s\n", front.tr("default:"), settings.socketPath.c_str());
    printf("  -p, --pid            %s\n", front.tr("set pid file"));
    printf("                       %s %s\n\n", front.tr("default:"), settings.pidFile.c_str());
    printf("%s\n", front.tr("Commands:"));
    printf("  -h, --help           %s\n", front.tr("show this help"));
    printf("  -v, --version        %s\n", front.tr("show program version"));
}

namespace {

// The daemon from the root check to its end; the caller's guards clean up.
int runDaemon(const Settings& settings, std::unique_ptr<LogChannelConsole>& console) {
    if (geteuid() != 0) {
        fprintf(stderr, "%s: %s\n", settings.program.c_str(), front.tr("only root may run this program"));
        return Cli::ExitUsage;
    }
    cURLpp::init(nullptr, 3);
    // Set up right after init, so each later return from this function also releases cURLpp.
    ScopeGuard curlCleanup([] { cURLpp::cleanup(); });
    if (!Daemon::safeInit()) {
        fprintf(stderr, "%s: %s\n", settings.program.c_str(), Daemon::getError().c_str());
        return Cli::ExitOsErr;
    }

    // A pid file or an agent socket in a directory that is not there is the
    // command line's fault: a start that is retried would fail the same way for ever.
    try {
        ConfigCheck::parentDirectory("--pid", settings.pidFile);
        ConfigCheck::parentDirectory("-l", settings.socketPath);
    } catch (const ConfigError& e) {
        front.error(settings.program, e.what());
        return Cli::ExitUsage;
    }

    Supervisor::Settings frameSettings;
    frameSettings.pidFile = settings.pidFile;
    frameSettings.pidKey = "--pid";
    frameSettings.segmentProject = SEGMENT_PROJECT;
    frameSettings.segmentSize = SEGMENT_SIZE;
    frameSettings.pidCreatedLine = "PID file created";
    frameSettings.blockedSignals = {SIGQUIT, SIGPIPE, SIGUSR2};
    // A tool's ssh (restic puts it in a group of its own) or a dump tool's
    // helper must not outlive its tool when the worker dies.
    frameSettings.endOrphans = true;
    // Declared before the try block so that it outlives the Supervisor inside it. When an
    // exception unwinds that block, the log file is still open for the EMERG line written in the
    // handlers.
    std::unique_ptr<LogChannelFile> logFile;
    try {
        // Only the process that holds them removes the pid file and the
        // segment: never a worker, never a starter.
        Supervisor frame(std::move(frameSettings));
        // Comes before the log file is opened: if lock() throws, no start line is written for a
        // daemon that never ran.
        frame.lock();
        logFile = LogChannelFile::openConfigured("log file", LOG_FILE, Log::INFO);
        QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Quelvane backup daemon  %s (build %s) starting...",
                     VERSION_TEXT, BUILD_TEXT);
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Git commit: " QVBACKUP_GIT_COMMIT);
        // A false result means that this process has done its part and ends with 0, while the
        // daemon goes on elsewhere. In the foreground detach() is not called at all.
        if (!settings.foreground && !frame.detach()) return 0;
        // Raises only the console to debug; the log file was opened at INFO above.
        if (settings.debug) console->setLevel(Log::logLevelNames.at("debug"));
        // Has to follow detach(), because the pid to record is that of the process that stays. It
        // also precedes detachDone(), so a pid file that cannot be written shows up before the
        // start is reported as done.
        frame.recordPid();
        if (!settings.foreground) frame.detachDone(console);
        return frame.supervise(std::make_unique<ClientChild>("socket:" + settings.socketPath), *logFile);
    } catch (const ConfigError& e) {
        // The pid file or the log file: retried, the start fails the same way.
        QV_LOG_NOPOS(Log::EMERG, Log::Category::Default, e.what());
        return Cli::ExitUsage;
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::EMERG, Log::Category::Default, e.what());
        return Cli::ExitIoErr;
    }
}

}  // namespace

int run(int argc, char** argv) {
    // Owned here but passed on by reference, because runDaemon() changes its level and hands it to
    // detachDone().
    auto console = std::make_unique<LogChannelConsole>(Log::INFO, std::list<uint8_t>{});
    ExceptionTracer::enable();
    ExceptionTracer::ignore("basic_Object::");
    ExceptionTracer::ignore("Http::");
    ExceptionTracer::ignore("Qvcp::");

    setlocale(LC_ALL, "");
    bindtextdomain("qvbackup", "/usr/share/locale");
    textdomain("qvbackup");

    // The helper's command and every tool inherit only this environment.
    Daemon::cleanEnv({"PATH", "LANG", "TZ", "QV_SSHPASS", "QVCP_DEBUG", "LIBQVBASE_NORESTART"});
    // Registered before the options are parsed, so help, version and error exits are flushed and
    // cleaned up as well.
    ScopeGuard daemonCleanup([] {
        // Daemon::cleanup closes the standard descriptors.
        fflush(stdout);
        fflush(stderr);
        Daemon::cleanup();
    });
    Proctitle::init(argc, argv);

    Settings settings;
    switch (parseOptions(argc, argv, settings)) {
        case CLI_ERROR:
            printBannerAndUsage(settings);
            return Cli::ExitUsage;
        case HELP:
            printBannerAndUsage(settings);
            return 0;
        case SSHPASS:
            Options::setDebug(settings.debug);
            // Passes on only the command's part of argv. For "qvbackup -d --sshpass ssh host",
            // argc is 5 and firstOperand is 3, so the helper gets the 2 arguments "ssh" and
            // "host".
            return runSshPass(argc - settings.firstOperand, argv + settings.firstOperand);
        case VERSION:
            printf("qvbackup version %s\n", VERSION_TEXT);
            return 0;
        case RUN:
            break;
    }
    Options::setDebug(settings.debug);
    return runDaemon(settings, console);
}

}  // namespace BackupMain
