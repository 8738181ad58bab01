/*
 * Takes the agent from its command line to its exit code. run() prepares the process, insists on
 * root and answers the one-shot requests; the rest need the configuration, which it loads into the
 * shared cfg that later steps read. A start must also pass the file, settings and TLS checks
 * before serve() hands it to Service, which locks, detaches, records the pid and supervises the
 * worker; status and stop find that agent through the shared memory segment belonging to the pid
 * file. The console channel is owned by run() and passed on as a reference to its owning pointer,
 * so that other steps can let go of it early.
 */
#include "client/ClientMain.h"

#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/TlsContext.h"
#include "Util/Cli.h"
#include "Util/ConfigCheck.h"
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
#include "client/link/ClientSettings.h"
#include "client/link/ClientVersion.h"
#include "client/link/ServerLink.h"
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
#include <optional>
#include <stdexcept>

#ifndef QVCLIENT_GIT_COMMIT
// A build that sets this itself must give a quoted string: start() joins it to a literal simply by
// placing the two side by side.
#define QVCLIENT_GIT_COMMIT "000000000"
#endif

namespace ClientMain {
namespace {

// The supervisor's settings and statusOrStop() share this number and the size below. They must
// stay equal on both sides, or a status or stop would not look for the segment that a start set
// up.
constexpr uint32_t SHM_PROJECT = 4661;
constexpr size_t SHM_SIZE = 280;
constexpr const char* CRASH_REPORT_URL = "https://crash-reports.quelvane.invalid/api/v1/backtrace";
constexpr const char* CRASH_REPORT_MARKER = "/etc/quelvane/.sendCrashReports";
// Larger than any character, so that getopt_long's result for --diag cannot be mistaken for a
// short option.
constexpr int DIAG_OPTION = 1000;

constexpr Cli::Frontend front("qvclient", Cli::Frontend::Red::AroundBrackets);

// Serves both ends of a run: start() logs it with "starting...", and frameSettings() gives the
// supervisor the "stopping..." form.
std::string startLine(const char* what) {
    return std::string("Quelvane Client ") + ClientVersion::version + " (build " + ClientVersion::build +
           ") " + what;
}

}  // namespace

// Takes at most one command, while -c and -f may stand beside it; no command gives NONE, which
// run() treats as a start. Help and version return at once, so whatever follows them is not looked
// at.
Request parseOptions(int argc, char** argv, Options& options) {
    // With an empty argv the default name in Options stays.
    if (argc > 0) options.program = argv[0];
    static const struct option longOptions[] = {{"config", required_argument, nullptr, 'c'},
                                                {"foreground", no_argument, nullptr, 'f'},
                                                {"help", no_argument, nullptr, 'h'},
                                                {"status", no_argument, nullptr, 's'},
                                                {"version", no_argument, nullptr, 'v'},
                                                {"diag", no_argument, nullptr, DIAG_OPTION},
                                                {nullptr, 0, nullptr, 0}};
    // Silences getopt's own messages, as the cases below write theirs. The colon that starts the
    // option string belongs to this: it makes a missing argument come back as ':' instead of '?'.
    opterr = 0;
    optind = 0;  // a fresh scan, also when called more than once
    Request request = NONE;
    // Refuses any second command, even the same one again: "-s -s" is an error.
    auto set = [&](Request r) {
        if (request != NONE) {
            front.error(options.program, front.tr("called with multiple commands (use '-h' for help)"));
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
            // Accepted without effect, so that a command line carrying it is not refused as an
            // unknown option.
            case 'd':
                break;
            case 'f':
                options.foreground = true;
                break;
            case 'h':
                // Does not go through set(), so "-s -h" still shows the help, where "-s -v" is an
                // error.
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
                // The word is judged before set() is asked: "-s -k foo" is reported as an unknown
                // command, not as multiple commands.
                const std::string word = optarg;
                Request r;
                if (word == "start")
                    r = START;
                else if (word == "stop")
                    r = STOP;
                else if (word == "reload")
                    r = RELOAD;
                else {
                    front.error(options.program, front.withArg("unknown command '%s'", word));
                    return CLI_ERROR;
                }
                if (!set(r)) return CLI_ERROR;
                break;
            }
            // For a long option optopt holds its short form, so "--config" without a file is
            // reported as '-c'.
            case ':':
                front.error(options.program, front.withArg("option '-%s' requires an argument.",
                                                           std::string(1, char(optopt))));
                return CLI_ERROR;
            // Reached for an unknown option and also for a value given to a long option that takes
            // none. With "--diag=x" optopt is 1000, which is no character; it is replaced by 0,
            // the value optopt has for an unknown long option.
            default: {
                // --diag is a long option too, shown with both dashes.
                const std::string text =
                    Cli::unknownOption(optopt == DIAG_OPTION ? 0 : optopt, argv[optind - 1]);
                front.error(options.program, front.withArg("unknown option '-%s'", text));
                return CLI_ERROR;
            }
        }
    }
    // getopt_long moves plain words behind the options, so one is found here wherever it stood:
    // "foo -s" is refused just like "-s foo".
    if (optind < argc) {
        front.error(options.program, front.tr("too many arguments"));
        return CLI_ERROR;
    }
    return request;
}

// The descriptions start after 23 columns: two spaces and a field of 21. The two entries with a
// translated word are padded at run time, since its length varies; "-c, --config=FILE" has 17
// characters and gets 4 spaces.
void printUsage(const Options& options) {
    const std::string config = std::string("-c, --config=") + front.tr("FILE");
    const std::string control = std::string("-k <") + front.tr("command") + ">";
    printf("%s %s [%s] [%s]\n\n", front.tr("Usage:"), options.program.c_str(), front.tr("options"),
           front.tr("command"));
    printf("%s\n", front.tr("Options:"));
    printf("  %-21s%s\n", config.c_str(), front.tr("use configuration file FILE"));
    printf("%23s%s %s\n", "", front.tr("default:"), "/etc/quelvane/qvclient.conf");
    printf("  -f, --foreground     %s\n\n", front.tr("run in foreground"));
    printf("%s\n", front.tr("Commands:"));
    printf("      --diag           %s\n", front.tr("run diagnostics for Quelvane"));
    printf("  -h, --help           %s\n", front.tr("show this help"));
    printf("  %-21s%s\n", control.c_str(), front.tr("control server process; commands:"));
    printf("                         start  - %s\n", front.tr("start Quelvane Client service"));
    printf("                         stop   - %s\n", front.tr("stop Quelvane Client service"));
    printf("                         reload - %s\n", front.tr("reload configuration"));
    printf("  -s, --status         %s\n", front.tr("show status of Quelvane Client service"));
    printf("  -v, --version        %s\n", front.tr("show program version"));
}

void printVersion() {
    printf("Quelvane Client version %s (build %s)\n", ClientVersion::version, ClientVersion::build);
}

namespace {

// Step by step what a start, status or stop request does once the
// configuration is loaded; the caller does the clean-up.
class Service {
public:
    // Keeps references only, so the options and the console pointer must outlive the object; both
    // belong to run().
    Service(const Options& options, std::unique_ptr<LogChannelConsole>& console)
        : _options(options), _console(console) {}

    int statusOrStop(Request request) {
        const std::string& pidFile = (*cfg)["pid_file"];
        uint32_t pid = 0;
        try {
            // The pid is the first four bytes of the segment. It is copied out, because the
            // segment object ends with this block. An exception here is taken to mean that no
            // agent is running.
            SharedMemory segment(pidFile, SHM_PROJECT, SHM_SIZE, false);
            pid = *static_cast<uint32_t*>(segment.attach());
        } catch (const std::exception& e) {
            fprintf(stderr, "%s\n%s\n", e.what(), front.tr("Service not running?"));
            return Cli::ExitOsErr;
        }
        if (request == STATUS) {
            printf("Process ID: %u\n", pid);
            return 0;
        }
        // The signal goes only to the process that holds the pid file: a pid
        // in the segment alone names no agent.
        const pid_t holder = Pid::lockHolder(pidFile);
        // The holder is tested by itself first: a segment holding 0 would equal a holder of 0, and
        // Daemon::shutdown would be given pid 0.
        if (holder <= 0 || pid_t(pid) != holder) {
            fprintf(stderr, "PID %u does not hold the lock of '%s'\n%s\n", pid, pidFile.c_str(),
                    front.tr("Service not running?"));
            return Cli::ExitOsErr;
        }
        printf("Stopping process with PID %u... ", pid);
        // The text has no newline yet, so without the flush a terminal would not show it while the
        // shutdown is under way.
        fflush(stdout);
        if (Daemon::shutdown(pid_t(pid), true)) {
            printf("ok.\n");
            return 0;
        }
        printf("failed.\n");
        return Cli::ExitOsErr;
    }

    int start(Log::level_t level) {
        _logFile = LogChannelFile::openConfigured("log_file", (*cfg)["log_file"], level);
        QV_LOG(Log::INFO, Log::Category::Default, startLine("starting..."));
        QV_LOG(Log::DEBUG, Log::Category::Default, "Git commit: " QVCLIENT_GIT_COMMIT);
        Daemon::raiseDescriptorLimit();

        // Taken before the detach, while there is still one process: an exception here reaches the
        // exit code that whoever launched the program sees.
        _frame.lock();
        if (!_options.foreground) {
            // The launching process does not exit here; it returns through cleanup() and
            // releaseProcess() like the others, so both also run in a process that is not the
            // agent.
            if (!_frame.detach()) return 0;  // the launching process
            QV_LOG(Log::DEBUG, Log::Category::Default, "fork() successful...");
        }

        // Must follow the detach, since the fork gives the agent a new process id.
        _frame.recordPid();
        auto child = std::make_unique<ClientChild>();

        // Comes after the worker object is made, so that an exception from its constructor is
        // raised before the detach is declared done.
        if (!_options.foreground) _frame.detachDone(_console);
        // Only the exact value "on" counts; "1" or "ON" change nothing. The variable is named in
        // run()'s cleanEnv list for this line.
        if (const char* debug = getenv("QVCP_DEBUG"); debug && std::string(debug) == "on")
            QvcpConnection::qvcp_debug = true;
        return _frame.supervise(std::move(child), *_logFile);
    }

    // Clean-up on every path once start() began. A start that failed after
    // creating the pid file removes it too, so no stale file is left.
    void cleanup() {
        // The frame goes first, so that the log file is still open while it cleans up. serve()
        // calls this after a status or stop as well; no log file was opened then and the reset
        // does nothing.
        _frame.cleanup();
        _logFile.reset();
    }

private:
    // Runs while a Service is being constructed, as the initializer of _frame, so the
    // configuration must be loaded before one is made.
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
    // The owner's pointer itself, so that a channel released during the detach is gone for run()
    // too.
    std::unique_ptr<LogChannelConsole>& _console;
    std::unique_ptr<LogChannelFile> _logFile;
    Supervisor _frame{frameSettings()};
};

}  // namespace

namespace {

// The exception tracer and the texts' language, before anything is said.
void prepareProcess() {
    ExceptionTracer::enable();
    ExceptionTracer::ignore("Qvcp::");

    // Read before run() calls cleanEnv, so a caller's LC_ALL or LC_MESSAGES still counts. Without
    // this call the process would stay in the "C" locale and its texts untranslated.
    setlocale(LC_ALL, "");
    bindtextdomain("qvclient", "/usr/share/locale");
    textdomain("qvclient");
}

// The requests answered without the configuration: their exit code; nullopt
// for a start, status or stop.
std::optional<int> answerAtOnce(Request request, const Options& options,
                                std::unique_ptr<LogChannelConsole>& console) {
    switch (request) {
        // parseOptions() has already written the message, so only the exit code is left to give.
        case CLI_ERROR:
            return Cli::ExitUsage;
        case DIAG: {
            const bool ok = runDiagnostics({});
            console.reset();
            printf("\n");
            // The report found a fault.
            return ok ? 0 : Cli::ExitTempFail;
        }
        case HELP:
            printUsage(options);
            printf("\n");
            return 0;
        case RELOAD:
            fprintf(stderr, "RELOAD: Not implemented...\n");
            return Cli::ExitUsage;
        case VERSION:
            printVersion();
            return 0;
        // NONE ends up here as well: a call without a command goes on as a start.
        default:
            return std::nullopt;
    }
}

// The settings the agent cannot start without; false once an EMERG line
// has said which is wrong.
bool checkSettings(const Options& options) {
    for (const char* key : byteSettingKeys()) {
        if (byteSetting((*cfg)[key])) continue;
        QV_LOG(Log::EMERG, Log::Category::Default,
               StringUtil::sprintf("Invalid %s: '%s' (a number of bytes from 1 to 4294967295)", key,
                                   (*cfg)[key].c_str()));
        return false;
    }

    const std::string& server = (*cfg)["server"];
    // A setting still at its placeholder text counts as not set, here and for the host id below.
    if (server.empty() || server == "INSERT.SERVER.NAME.HERE") {
        QV_LOG(Log::EMERG, Log::Category::Default,
               front.withArg("You need to set the Quelvane server name in '%s' (option \"server\").",
                             options.configPath));
        return false;
    }
    const std::string& hostId = (*cfg)["host_id"];
    if (hostId.empty() || hostId == "YOUR HOST ID") {
        QV_LOG(
            Log::EMERG, Log::Category::Default,
            front.withArg("You need to set your host id in '%s' (option \"host_id\").", options.configPath));
        return false;
    }
    return true;
}

// "/etc/quelvane/qvclient.conf" gives "/etc/quelvane" and a bare "qvclient.conf" gives ".". For
// "/qvclient.conf" the part before the slash is empty, hence the case of its own that gives "/".
std::string configDirectory(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The certificate, the key (which must match it), the server's address and
// the CA set, loaded as the worker loads them: a start that reports success
// has them. Throws ConfigError.
void checkTls() {
    TlsContext ctx(TlsContext::CLIENT);
    // Each load has a try of its own, so that the ConfigError can name the setting at fault along
    // with the cause.
    try {
        ctx.cert(configuredPath("ssl_cert"));
    } catch (const std::exception& e) {
        throw ConfigError("ssl_cert", (*cfg)["ssl_cert"], e.what());
    }
    try {
        ctx.key(configuredPath("ssl_key"));
    } catch (const std::exception& e) {
        throw ConfigError("ssl_key", (*cfg)["ssl_key"], e.what());
    }
    const std::string& server = (*cfg)["server"];
    // The prefix is 7 characters long, so a value of exactly that size has no path. Whether the
    // socket exists is not looked at here.
    if (server.rfind("socket:", 0) == 0) {
        if (server.size() == 7) throw ConfigError("server", server, "no socket path after \"socket:\"");
    } else {
        std::string port;
        try {
            const auto hostPort = StringUtil::addrParseIpPort(parseServerAddress(server, QVCP_DEFAULT_PORT));
            port = hostPort.second;
            // An address in brackets with nothing between them is not an empty string, so it needs
            // its own test.
            if (hostPort.first.empty() || hostPort.first == "[]")
                throw ConfigError("server", server, "no host name or address");
        } catch (const ConfigError&) {
            // Passes on the error thrown just above as it is; the next handler would wrap it in a
            // second, vaguer message.
            throw;
        } catch (const std::exception& e) {
            throw ConfigError("server", server, std::string("not a host and port (") + e.what() + ")");
        }
        // Length and digits are tested before std::stoul, which then sees at most 99999 and cannot
        // throw. "70000" fails the range; "000443" fails for its six characters, though its value
        // would fit.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(port) < 1 || std::stoul(port) > 65535)
            throw ConfigError("server", server, "not a host and a port from 1 to 65535");
    }
    // What is left to fail here is the CA set.
    try {
        ClientChild::makeTlsContext();
    } catch (const std::exception& e) {
        throw ConfigError("ssl_ca", (*cfg)["ssl_ca"], e.what());
    }
}

// Loads and checks the configuration and sets the console's level: the log
// level; nullopt once an EMERG line has said what is wrong.
std::optional<Log::level_t> loadSettings(const Options& options, LogChannelConsole& console) {
    std::string problem;
    const std::optional<Log::level_t> level =
        front.loadConfiguration(options.configPath, configItems(), problem);
    if (!level) {
        QV_LOG(Log::EMERG, Log::Category::Default, problem);
        return std::nullopt;
    }
    // Until here the console ran at the INFO level that run() gave it.
    console.setLevel(*level);
    if (!checkSettings(options)) return std::nullopt;
    return level;
}

// A status, stop or start request to its end, the supervisor's clean-up
// included: the exit code.
int serve(Request request, Log::level_t level, const Options& options,
          std::unique_ptr<LogChannelConsole>& console) {
    int result = 0;
    // Declared outside the try, so that cleanup() can still be called on it after a handler has
    // run.
    Service supervisor(options, console);
    try {
        CrashReport::init(CRASH_REPORT_URL, buildAppInfo("client"), CRASH_REPORT_MARKER);
        if (request == STATUS || request == STOP)
            result = supervisor.statusOrStop(request);
        else
            result = supervisor.start(level);
    } catch (const ConfigError& e) {
        // Caught ahead of the general handler, so that a configuration fault found this late ends
        // with the same ExitConfig that run() gives for one found earlier.
        QV_LOG(Log::EMERG, Log::Category::Default, "Configuration error in '%s': %s",
               options.configPath.c_str(), e.what());
        result = Cli::ExitConfig;
    } catch (const std::exception& e) {
        QV_LOG(Log::EMERG, Log::Category::Default, e.what());
        result = Cli::ExitIoErr;
    }
    supervisor.cleanup();
    return result;
}

// What a served request leaves to let go of, in this order.
void releaseProcess(std::unique_ptr<LogChannelConsole>& console) {
    console.reset();
    // Daemon::cleanup closes the standard descriptors.
    fflush(stdout);
    fflush(stderr);
    // Counterpart of cURLpp::init() in run(). The early returns there, for one-shot requests and
    // failed checks, do not come through here and leave everything to the end of the process.
    cURLpp::cleanup();
    RegEx::cleanup();
    Daemon::cleanup();
    freeHostInfoHandle();
}

}  // namespace

int run(int argc, char** argv) {
    // Made before anything else, so that messages logged before the log file is opened have a
    // channel.
    auto console = std::make_unique<LogChannelConsole>(Log::INFO, std::list<uint8_t>{});
    prepareProcess();

    const std::string program = argc > 0 ? argv[0] : "qvclient";
    // Comes before the options are read, so even -h and -v are refused to other users.
    if (geteuid() != 0) {
        fprintf(stderr, "%s: %s\n", program.c_str(), front.tr("only root may run this program"));
        return Cli::ExitUsage;
    }

    Daemon::cleanEnv({"PATH", "LANG", "TZ", "QVCP_DEBUG"});
    Proctitle::init(argc, argv);
    cURLpp::init(nullptr, 3);

    Options options;
    const Request request = parseOptions(argc, argv, options);
    // Tests whether there is an answer, not its value: the exit code 0 of a help request ends the
    // run here too.
    if (const std::optional<int> code = answerAtOnce(request, options, console)) return *code;

    if (!Daemon::safeInit()) {
        fprintf(stderr, "%s: %s\n", program.c_str(), Daemon::getError().c_str());
        return Cli::ExitOsErr;
    }
    const std::optional<Log::level_t> level = loadSettings(options, *console);
    if (!level) return Cli::ExitConfig;
    // Before the pid file, the log file and the detach: a value the agent
    // cannot work with stops it with a status its unit does not restart on.
    if (request == START || request == NONE) {
        try {
            // Whoever can change the file chooses the Lua that runs as root.
            for (const std::string& path : {options.configPath, configDirectory(options.configPath)})
                if (const std::string problem = ConfigCheck::rootOnlyProblem(path); !problem.empty())
                    throw ConfigError("configuration file", path, problem);
            checkStartSettings();
            checkTls();
        } catch (const ConfigError& e) {
            QV_LOG(Log::EMERG, Log::Category::Default, "Configuration error in '%s': %s",
                   options.configPath.c_str(), e.what());
            return Cli::ExitConfig;
        }
    }

    // More than one process can return from this call: the launching one after a detach, and a
    // worker once its run has ended. Each then releases its own resources below.
    const int result = serve(request, *level, options, console);
    releaseProcess(console);
    return result;
}

}  // namespace ClientMain
