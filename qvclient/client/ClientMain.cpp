#include "client/ClientMain.h"

#include "Socket/Qvcp/QvcpConnection.h"
#include "Util/Cli.h"
#include "Util/CrashReport.h"
#include "Util/Daemon.h"
#include "Util/ExceptionTracer.h"
#include "Util/Log.h"
#include "Util/LogChannelConsole.h"
#include "Util/LogChannelFile.h"
#include "Util/Pid.h"
#include "Util/Proctitle.h"
#include "Util/RegEx.h"
#include "Util/SharedMemory.h"
#include "Util/StringUtil.h"
#include "Util/Supervisor.h"
#include "Util/cURLpp.h"
#include "client/ClientChild.h"
#include "client/link/ClientVersion.h"
#include "client/reports/Diagnostics.h"
#include "client/reports/ResourceSample.h"

#include <getopt.h>
#include <libintl.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#ifndef QVCLIENT_GIT_COMMIT
#define QVCLIENT_GIT_COMMIT "000000000"
#endif

namespace ClientMain {
namespace {

constexpr int EXIT_USAGE = 64;
constexpr int EXIT_OSERR = 71;
constexpr int EXIT_IOERR = 74;
constexpr int EXIT_DIAG = 75;

constexpr uint32_t SHM_PROJECT = 4661;
constexpr size_t SHM_SIZE = 280;
constexpr const char* CRASH_REPORT_URL = "https://crash-reports.quelvane.invalid/api/v1/backtrace";
constexpr const char* CRASH_REPORT_MARKER = "/etc/quelvane/.sendCrashReports";
constexpr int DIAG_OPTION = 1000;

const char* tr(const char* text) {
    return dgettext("qvclient", text);
}

std::string withArg(const char* format, const std::string& value) {
    std::string text = tr(format);
    StringUtil::replaceAll("%s", value, text);
    return text;
}

void cliError(const std::string& program, const std::string& message) {
    const bool tty = isatty(STDERR_FILENO);
    fprintf(stderr, "%s[%s]%s %s: %s\n", tty ? "\033[31m" : "", tr("ERROR"), tty ? "\033[0m" : "",
            program.c_str(), message.c_str());
}

std::string startLine(const char* what) {
    return std::string("Quelvane Client ") + ClientVersion::version + " (build " + ClientVersion::build +
           ") " + what;
}

}  // namespace

Request parseOptions(int argc, char** argv, Options& options) {
    if (argc > 0) options.program = argv[0];
    static const struct option longOptions[] = {{"config", required_argument, nullptr, 'c'},
                                                {"foreground", no_argument, nullptr, 'f'},
                                                {"help", no_argument, nullptr, 'h'},
                                                {"status", no_argument, nullptr, 's'},
                                                {"version", no_argument, nullptr, 'v'},
                                                {"diag", no_argument, nullptr, DIAG_OPTION},
                                                {nullptr, 0, nullptr, 0}};
    opterr = 0;
    optind = 0;  // a fresh scan, also when called more than once
    Request request = NONE;
    auto set = [&](Request r) {
        if (request != NONE) {
            cliError(options.program, tr("called with multiple commands (use '-h' for help)"));
            return false;
        }
        request = r;
        return true;
    };
    int c;
    while ((c = getopt_long(argc, argv, ":c:dfhk:sv", longOptions, nullptr)) != -1) {
        switch (c) {
            case 'c':
                options.configPath = optarg;
                break;
            case 'd':
                break;
            case 'f':
                options.foreground = true;
                break;
            case 'h':
                return HELP;
            case 'v':
                return set(VERSION) ? VERSION : CLI_ERROR;
            case 's':
                if (!set(STATUS)) return CLI_ERROR;
                break;
            case DIAG_OPTION:
                if (!set(DIAG)) return CLI_ERROR;
                break;
            case 'k': {
                const std::string word = optarg;
                Request r;
                if (word == "start")
                    r = START;
                else if (word == "stop")
                    r = STOP;
                else if (word == "reload")
                    r = RELOAD;
                else {
                    cliError(options.program, withArg("unknown command '%s'", word));
                    return CLI_ERROR;
                }
                if (!set(r)) return CLI_ERROR;
                break;
            }
            case ':':
                cliError(options.program,
                         withArg("option '-%s' requires an argument.", std::string(1, char(optopt))));
                return CLI_ERROR;
            default: {
                // --diag is a long option too, shown with both dashes.
                const std::string text =
                    Cli::unknownOption(optopt == DIAG_OPTION ? 0 : optopt, argv[optind - 1]);
                cliError(options.program, withArg("unknown option '-%s'", text));
                return CLI_ERROR;
            }
        }
    }
    if (optind < argc) {
        cliError(options.program, tr("too many arguments"));
        return CLI_ERROR;
    }
    return request;
}

void printUsage(const Options& options) {
    const std::string config = std::string("-c, --config=") + tr("FILE");
    const std::string control = std::string("-k <") + tr("command") + ">";
    printf("%s %s [%s] [%s]\n\n", tr("Usage:"), options.program.c_str(), tr("options"), tr("command"));
    printf("%s\n", tr("Options:"));
    printf("  %-21s%s\n", config.c_str(), tr("use configuration file FILE"));
    printf("%23s%s %s\n", "", tr("default:"), "/etc/quelvane/qvclient.conf");
    printf("  -f, --foreground     %s\n\n", tr("run in foreground"));
    printf("%s\n", tr("Commands:"));
    printf("      --diag           %s\n", tr("run diagnostics for Quelvane"));
    printf("  -h, --help           %s\n", tr("show this help"));
    printf("  %-21s%s\n", control.c_str(), tr("control server process; commands:"));
    printf("                         start  - %s\n", tr("start Quelvane Client service"));
    printf("                         stop   - %s\n", tr("stop Quelvane Client service"));
    printf("                         reload - %s\n", tr("reload configuration"));
    printf("  -s, --status         %s\n", tr("show status of Quelvane Client service"));
    printf("  -v, --version        %s\n", tr("show program version"));
}

void printVersion() {
    printf("Quelvane Client version %s (build %s)\n", ClientVersion::version, ClientVersion::build);
}

namespace {

// Step by step what a start, status or stop request does once the
// configuration is loaded; the caller does the clean-up.
class Service {
public:
    Service(const Options& options, std::unique_ptr<LogChannelConsole>& console)
        : _options(options), _console(console) {}

    int statusOrStop(Request request) {
        const std::string& pidFile = (*cfg)["pid_file"];
        uint32_t pid = 0;
        try {
            SharedMemory segment(pidFile, SHM_PROJECT, SHM_SIZE, false);
            pid = *static_cast<uint32_t*>(segment.attach());
        } catch (const std::exception& e) {
            fprintf(stderr, "%s\n%s\n", e.what(), tr("Service not running?"));
            return EXIT_OSERR;
        }
        if (request == STATUS) {
            printf("Process ID: %u\n", pid);
            return 0;
        }
        // The signal goes only to the process that holds the pid file: a pid
        // in the segment alone names no agent.
        const pid_t holder = Pid::lockHolder(pidFile);
        if (holder <= 0 || pid_t(pid) != holder) {
            fprintf(stderr, "PID %u does not hold the lock of '%s'\n%s\n", pid, pidFile.c_str(),
                    tr("Service not running?"));
            return EXIT_OSERR;
        }
        printf("Stopping process with PID %u... ", pid);
        fflush(stdout);
        if (Daemon::shutdown(pid_t(pid), true)) {
            printf("ok.\n");
            return 0;
        }
        printf("failed.\n");
        return EXIT_OSERR;
    }

    int start(Log::level_t level) {
        _logFile = std::make_unique<LogChannelFile>((*cfg)["log_file"], level, std::list<uint8_t>{});
        QV_LOG(Log::INFO, Log::Category::Default, startLine("starting..."));
        QV_LOG(Log::DEBUG, Log::Category::Default, "Git commit: " QVCLIENT_GIT_COMMIT);
        Daemon::raiseDescriptorLimit();

        _frame.lock();
        if (!_options.foreground) {
            if (!_frame.detach()) return 0;  // the launching process
            QV_LOG(Log::DEBUG, Log::Category::Default, "fork() successful...");
        }

        _frame.recordPid();
        auto child = std::make_unique<ClientChild>();

        if (!_options.foreground) _frame.detachDone(_console);
        if (const char* debug = getenv("QVCP_DEBUG"); debug && std::string(debug) == "on")
            QvcpConnection::qvcp_debug = true;
        return _frame.supervise(std::move(child), *_logFile);
    }

    // Clean-up on every path once start() began. A start that failed after
    // creating the pid file removes it too, so no stale file is left.
    void cleanup() {
        _frame.cleanup();
        _logFile.reset();
    }

private:
    static Supervisor::Settings frameSettings() {
        Supervisor::Settings settings;
        settings.pidFile = (*cfg)["pid_file"];
        settings.segmentProject = SHM_PROJECT;
        settings.segmentSize = SHM_SIZE;
        settings.blockedSignals = {SIGHUP, SIGPIPE, SIGQUIT, SIGUSR2};
        settings.gracefulLine = "SHUTDOWN_GRACEFUL";
        settings.stoppingLine = startLine("stopping...");
        settings.curlOnLoop = true;
        settings.sourcePositions = true;
        return settings;
    }

    const Options& _options;
    std::unique_ptr<LogChannelConsole>& _console;
    std::unique_ptr<LogChannelFile> _logFile;
    Supervisor _frame{frameSettings()};
};

}  // namespace

int run(int argc, char** argv) {
    auto console = std::make_unique<LogChannelConsole>(Log::INFO, std::list<uint8_t>{});
    ExceptionTracer::enable();
    ExceptionTracer::ignore("Qvcp::");

    setlocale(LC_ALL, "");
    bindtextdomain("qvclient", "/usr/share/locale");
    textdomain("qvclient");

    const std::string program = argc > 0 ? argv[0] : "qvclient";
    if (geteuid() != 0) {
        fprintf(stderr, "%s: %s\n", program.c_str(), tr("only root may run this program"));
        return EXIT_USAGE;
    }

    Daemon::cleanEnv({"PATH", "LANG", "TZ", "QVCP_DEBUG"});
    Proctitle::init(argc, argv);
    cURLpp::init(nullptr, 3);

    Options options;
    const Request request = parseOptions(argc, argv, options);
    switch (request) {
        case CLI_ERROR:
            return EXIT_USAGE;
        case DIAG: {
            const bool ok = runDiagnostics({});
            console.reset();
            printf("\n");
            return ok ? 0 : EXIT_DIAG;
        }
        case HELP:
            printUsage(options);
            printf("\n");
            return 0;
        case RELOAD:
            fprintf(stderr, "RELOAD: Not implemented...\n");
            return EXIT_USAGE;
        case VERSION:
            printVersion();
            return 0;
        default:
            break;
    }

    if (!Daemon::safeInit()) {
        fprintf(stderr, "%s: %s\n", program.c_str(), Daemon::getError().c_str());
        return EXIT_OSERR;
    }

    bool loaded = false;
    try {
        loaded = Configuration::load(options.configPath, configItems(), false);
    } catch (const std::exception& e) {
        Configuration::_lastError = e.what();
    }
    if (!loaded) {
        QV_LOG(Log::EMERG, Log::Category::Default,
               StringUtil::sprintf(tr("Error while loading configuration from '%s': %s"),
                                   options.configPath.c_str(), Configuration::getLastError().c_str()));
        return EXIT_USAGE;
    }
    const std::string& levelName = (*cfg)["log_level"];
    auto level = Log::logLevelNames.find(levelName);
    if (level == Log::logLevelNames.end()) {
        QV_LOG(Log::EMERG, Log::Category::Default, withArg("Invalid log_level: %s", levelName));
        return EXIT_USAGE;
    }
    console->setLevel(level->second);
    for (const char* key : byteSettingKeys()) {
        if (byteSetting((*cfg)[key])) continue;
        QV_LOG(Log::EMERG, Log::Category::Default,
               StringUtil::sprintf("Invalid %s: '%s' (a number of bytes from 1 to 4294967295)", key,
                                   (*cfg)[key].c_str()));
        return EXIT_USAGE;
    }

    const std::string& server = (*cfg)["server"];
    if (server.empty() || server == "INSERT.SERVER.NAME.HERE") {
        QV_LOG(Log::EMERG, Log::Category::Default,
               withArg("You need to set the Quelvane server name in '%s' (option \"server\").",
                       options.configPath));
        return EXIT_USAGE;
    }
    const std::string& hostId = (*cfg)["host_id"];
    if (hostId.empty() || hostId == "YOUR HOST ID") {
        QV_LOG(Log::EMERG, Log::Category::Default,
               withArg("You need to set your host id in '%s' (option \"host_id\").", options.configPath));
        return EXIT_USAGE;
    }

    int result = 0;
    Service supervisor(options, console);
    try {
        CrashReport::init(CRASH_REPORT_URL, buildAppInfo("client"), CRASH_REPORT_MARKER);
        if (request == STATUS || request == STOP)
            result = supervisor.statusOrStop(request);
        else
            result = supervisor.start(level->second);
    } catch (const std::exception& e) {
        QV_LOG(Log::EMERG, Log::Category::Default, e.what());
        result = EXIT_IOERR;
    }

    supervisor.cleanup();
    console.reset();
    // Daemon::cleanup closes the standard descriptors.
    fflush(stdout);
    fflush(stderr);
    cURLpp::cleanup();
    RegEx::cleanup();
    Daemon::cleanup();
    freeHostInfoHandle();
    return result;
}

}  // namespace ClientMain
