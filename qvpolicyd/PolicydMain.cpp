#include "PolicydMain.h"

#include "ClientChild.h"
#include "DB/Connection.h"
#include "DB/DbPool.h"
#include "LocalSubmit.h"
#include "PolicydSettings.h"
#include "QVPolicyD.h"
#include "StderrLogChannel.h"
#include "Util/Cli.h"
#include "Util/ConfigCheck.h"
#include "Util/Daemon.h"
#include "Util/ExceptionTracer.h"
#include "Util/Log.h"
#include "Util/LogChannelConsole.h"
#include "Util/LogChannelFile.h"
#include "Util/Proctitle.h"
#include "Util/SharedMemory.h"
#include "Util/Supervisor.h"

#include <getopt.h>
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#ifndef QVPOLICYD_GIT_COMMIT
#define QVPOLICYD_GIT_COMMIT "unknown"
#endif

namespace PolicydMain {
namespace {

constexpr uint32_t SHM_PROJECT = 4663;
constexpr size_t SHM_SIZE = 280;

constexpr Cli::Frontend front("qvpolicyd", Cli::Frontend::Red::AroundBrackets);

const char* const BANNER[] = {
    " +-------------------------------+", " |                               |",
    " |     q v p o l i c y d         |", " |                               |",
    " +-------------------------------+",
};

void printBanner() {
    const bool tty = isatty(STDOUT_FILENO);
    for (const char* line : BANNER) printf("%s%s%s\n", tty ? "\033[31m" : "", line, tty ? "\033[0m" : "");
    printf("\n");
}

}  // namespace

std::vector<Configuration::cfgItems> configItems() {
    return {
        {"base_path", "", 1, false},
        {"pid_file", "/run/qvpolicyd.pid", 1, false},
        {"log_file", "/var/log/quelvane/qvpolicyd.log", 1, false},
        {"log_level", "info", 1, false},
        {"user", "quelvane", 1, false},
        // Empty: the user's own group, which the agent's private socket
        // directory has by default.
        {"group", "", 1, false},
        {"library_path", "/usr/lib/quelvane", 1, false},
        {"db_driver", "sqlite", 1, false},
        {"db_name", "/var/lib/quelvane/qvpolicyd/qvpolicyd.db", 1, false},
        {"db_host", "localhost", 1, false},
        {"db_user", "", 1, false},
        {"db_password", "", 1, false},
        // MariaDB's connection options (socket=, port=, tls...); SQLite
        // takes none.
        {"db_options", "", 1, false},
        {"qvcp_local", "socket:/run/quelvane/private/quelvane.sock", 1, true},
        {"sock_addr", "socket:/var/spool/postfix/private/qvpolicyd", 1, false},
        {"sock_owner", "postfix", 1, false},
        {"sock_group", "postfix", 1, false},
        {"sock_mode", "0666", 1, false},
        {"sock_port", "785", 1, false},
        {"lookup_sock_addr", "socket:/run/qvpolicyd-lookup.sock", 1, false},
        {"lookup_sock_port", "786", 1, false},
        {"lookup_sock_owner", "postfix", 1, false},
        {"lookup_sock_group", "postdrop", 1, false},
        // Every lookup may count a mail: only postfix and postdrop reach it.
        {"lookup_sock_mode", "0660", 1, false},
        // Addresses of postfix hosts that ask over TCP from elsewhere.
        {"postfix_hosts", "", 1, false},
        // The logins at their limit, which postfix's authorized_submit_users
        // refuses; empty: none is written.
        {"local_submit_map", "/var/lib/quelvane/submit/qvpolicyd.atlimit", 1, false},
        // The milter that counts local mail (postfix's non_smtpd_milters);
        // its owner and group are sock_owner's and sock_group's. Empty: none.
        {"milter_sock_addr", "socket:/var/spool/postfix/private/qvpolicyd-milter", 1, false},
        {"milter_sock_mode", "0660", 1, false},
    };
}

Action parseOptions(int argc, char** argv, Options& options) {
    if (argc > 0) options.program = argv[0];
    static const struct option longOptions[] = {
        {"debug", no_argument, nullptr, 'd'},   {"file", required_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},    {"status", no_argument, nullptr, 's'},
        {"version", no_argument, nullptr, 'v'}, {nullptr, 0, nullptr, 0}};
    opterr = 0;
    optind = 0;  // a fresh scan, also when called more than once
    Action action = START;
    bool chosen = false;
    auto choose = [&](Action a) {
        if (chosen) {
            front.error(options.program, front.tr("called with multiple commands (use '-h' for help)"));
            return false;
        }
        chosen = true;
        action = a;
        return true;
    };
    int c;
    while ((c = getopt_long(argc, argv, ":df:hk:sv", longOptions, nullptr)) != -1) {
        switch (c) {
            case 'd':
                options.debug = true;
                break;
            case 'f':
                options.configPath = optarg;
                break;
            case 'h':
                return HELP;
            case 'v':
                return choose(VERSION) ? VERSION : CLI_ERROR;
            case 's':
                if (!choose(STATUS)) return CLI_ERROR;
                break;
            case 'k': {
                const std::string word = optarg;
                if (word != "start" && word != "stop") {
                    front.error(options.program, front.withArg("unknown command '%s'", word));
                    return CLI_ERROR;
                }
                if (!choose(word == "start" ? START_K : STOP)) return CLI_ERROR;
                break;
            }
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
        if (chosen) {
            front.error(options.program, front.tr("too many arguments"));
            return CLI_ERROR;
        }
        const std::string word = argv[optind];
        if (word == "dump") return DUMP;
        if (word == "clear-submit-map") return CLEAR_SUBMIT;
        front.error(options.program, front.withArg("unknown command '%s'", word));
        return CLI_ERROR;
    }
    return action;
}

void printUsage(const Options& options) {
    const std::string control = std::string("-k <") + front.tr("command") + ">";
    printf("%s %s [%s|%s|%s]\n\n", front.tr("Usage:"), options.program.c_str(), front.tr("options"),
           front.tr("command"), front.tr("cli-command"));
    printf("%s\n", front.tr("Options:"));
    printf("  -d, --debug          %s (%s)\n", front.tr("run in debug mode"),
           front.tr("foreground and print to cli"));
    printf("  -f, --file           %s\n", front.tr("set qvpolicy config file"));
    printf("                       %s %s\n\n", front.tr("default:"), options.configPath.c_str());
    printf("%s\n", front.tr("Commands:"));
    printf("  -h, --help           %s\n", front.tr("show this help"));
    printf("  %-21s%s\n", control.c_str(), front.tr("control qvpolicyd process; commands:"));
    printf("                         start  - %s\n", front.tr("start qvpolicyd service"));
    printf("                         stop   - %s\n", front.tr("stop qvpolicyd service"));
    printf("  -s, --status         %s\n", front.tr("show status of qvpolicyd service"));
    printf("  -v, --version        %s\n\n", front.tr("show program version"));
    printf("%s\n", front.tr("CLI interface:"));
    printf("  dump                 %s\n", front.tr("dump all users and statistics"));
    printf("  clear-submit-map     %s\n", front.tr("refuse no login's local mail while stopped"));
}

namespace {

// A start, status, stop or dump once the configuration is loaded; the
// caller does the clean-up.
class Service {
public:
    Service(const Options& options, std::unique_ptr<LogChannelConsole>& console)
        : _options(options), _console(console) {}

    // As the configured user, as the worker works: the database's directory
    // is that account's, and a link it plants at the database's name must
    // not make root open, let alone create, a file elsewhere.
    int dump() {
        if (!Daemon::changeUser(false, (*cfg)["user"], (*cfg)["group"])) return Cli::ExitOsErr;
        // The pool's connection closes before root is back.
        struct Restore {
            ~Restore() {
                DbPool::cleanup();
                Daemon::restoreUser();
            }
        } restore;
        const std::string& name = (*cfg)["db_name"];
        struct stat st;
        if ((*cfg)["db_driver"] == "sqlite" && lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            throw std::runtime_error("Database '" + name + "' is a symbolic link: not opened");
        QVPolicyD::initPool(false);
        DB::Connection conn = QVPolicyD::connect();
        QVPolicyD daemon;
        return daemon.dumpDatabase(conn);
    }

    // The unit's last step, also after a crash or a KILL: a login the file
    // names would stay refused while the daemon is away, though her window
    // passes. As the configured user: the file's directory is that
    // account's, whose links root must not follow.
    int clearSubmitMap() {
        if (!Daemon::changeUser(true, (*cfg)["user"], (*cfg)["group"])) return Cli::ExitOsErr;
        return LocalSubmit::clearFile() ? 0 : Cli::ExitIoErr;
    }

    int statusOrStop(Action action) {
        uint32_t pid = 0;
        try {
            SharedMemory segment((*cfg)["pid_file"], SHM_PROJECT, SHM_SIZE, false);
            pid = *static_cast<uint32_t*>(segment.attach());
        } catch (const std::exception& e) {
            fprintf(stderr, "%s\n%s\n", e.what(), front.tr("Service not running?"));
            return Cli::ExitOsErr;
        }
        if (action == STATUS) {
            printf("      Process ID: %u\n\n", pid);
            return 0;
        }
        printf("Stopping process with PID %u... ", pid);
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
        QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Quelvane policy daemon starting...");
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Git commit: " QVPOLICYD_GIT_COMMIT);
        _daemon = std::make_unique<QVPolicyD>();
        Daemon::raiseDescriptorLimit();

        _frame.lock();

        if (!Daemon::changeUser(false, (*cfg)["user"], (*cfg)["group"])) return Cli::ExitOsErr;
        try {
            _daemon->openDatabase();
        } catch (const QVPolicyD::Unreachable& e) {
            // A database server that is away (still starting at boot, in
            // crash recovery) is a passing fault: the worker serves postfix
            // with temporary answers and opens it when it answers.
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "%s -> postfix gets temporary answers until the worker opens it", e.what());
        } catch (...) {
            Daemon::restoreUser();
            throw;
        }
        Daemon::restoreUser();

        // The listening sockets are made here, still as root.
        auto child = std::make_unique<ClientChild>(_daemon.get());

        if (!_options.debug && !_frame.detach()) {
            child->leaveSocketFiles();
            return 0;  // the starting process
        }

        _frame.recordPid();
        if (!_options.debug) _frame.detachDone(_console);
        const int result = _frame.supervise(std::move(child), *_logFile);
        // Also after a TERM or a worker that kept dying: nothing marks a
        // login any more (a start by hand has no unit to clear it).
        if (Daemon::isParent() && Daemon::changeUser(false, (*cfg)["user"], (*cfg)["group"])) {
            LocalSubmit::clearFile();
            Daemon::restoreUser();
        }
        return result;
    }

    // Clean-up on every path once a request began.
    void cleanup() {
        _frame.cleanup();
        DbPool::cleanup();
        _daemon.reset();
        _logFile.reset();
    }

private:
    static Supervisor::Settings frameSettings() {
        Supervisor::Settings settings;
        settings.pidFile = (*cfg)["pid_file"];
        settings.segmentProject = SHM_PROJECT;
        settings.segmentSize = SHM_SIZE;
        settings.blockedSignals = {SIGHUP, SIGPIPE, SIGQUIT, SIGUSR2};
        settings.stoppingLine = "qvpolicyd is stopping...";
        return settings;
    }

    const Options& _options;
    std::unique_ptr<LogChannelConsole>& _console;
    std::unique_ptr<LogChannelFile> _logFile;
    std::unique_ptr<QVPolicyD> _daemon;
    Supervisor _frame{frameSettings()};
};

}  // namespace

namespace {

// The exception tracer, the texts' language and what the process keeps of
// its start.
void prepareProcess(int argc, char** argv) {
    ExceptionTracer::enable();
    setlocale(LC_ALL, "");
    bindtextdomain("qvpolicyd", "/usr/share/locale");
    textdomain("qvpolicyd");
    Daemon::cleanEnv({"LANG", "TZ"});
    Proctitle::init(argc, argv);
}

// What is printed before the configuration is read: the exit code of the
// actions that end there; nullopt for the others.
std::optional<int> answerAtOnce(Action action, const Options& options) {
    switch (action) {
        case CLI_ERROR:
            return Cli::ExitUsage;
        case HELP: {
            printBanner();
            printUsage(options);
            const bool tty = isatty(STDOUT_FILENO);
            printf("%s%s\n%s%s\n\n", tty ? "\033[31m" : "", std::string(78, '_').c_str(),
                   " Quelvane hosting control panel - mail policy daemon", tty ? "\033[0m" : "");
            return 0;
        }
        case VERSION:
            printf("qvpolicyd version %s\n", "3.3.0");
            return 0;
        case STATUS:
            printBanner();
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// A dump, status, stop or start to its end, the clean-up included: the exit
// code.
int serve(Action action, Log::level_t level, const Options& options,
          std::unique_ptr<LogChannelConsole>& console) {
    int result = 0;
    Service supervisor(options, console);
    try {
        if (action == DUMP)
            result = supervisor.dump();
        else if (action == CLEAR_SUBMIT)
            result = supervisor.clearSubmitMap();
        else if (action == STATUS || action == STOP)
            result = supervisor.statusOrStop(action);
        else
            result = supervisor.start(level);
    } catch (const ConfigError& e) {
        QV_LOG_NOPOS(Log::EMERG, Log::Category::Default, "Configuration error in '%s': %s",
                     options.configPath.c_str(), e.what());
        result = Cli::ExitConfig;
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::EMERG, Log::Category::Default, e.what());
        result = Cli::ExitIoErr;
    }
    supervisor.cleanup();
    return result;
}

}  // namespace

int run(int argc, char** argv) {
    auto console = std::make_unique<LogChannelConsole>(Log::INFO, std::list<uint8_t>{});
    prepareProcess(argc, argv);

    Options options;
    const Action action = parseOptions(argc, argv, options);
    // The dump's standard output is its data: log lines go to standard error.
    std::unique_ptr<StderrLogChannel> dumpConsole;
    if (action == DUMP) {
        console.reset();
        dumpConsole = std::make_unique<StderrLogChannel>(Log::INFO, std::list<uint8_t>{});
    }
    if (const std::optional<int> code = answerAtOnce(action, options)) return *code;

    if (!Daemon::safeInit()) {
        fprintf(stderr, "%s: %s\n", options.program.c_str(), Daemon::getError().c_str());
        return Cli::ExitOsErr;
    }
    std::string problem;
    const std::optional<Log::level_t> level =
        front.loadConfiguration(options.configPath, configItems(), problem);
    if (!level) {
        QV_LOG_NOPOS(Log::EMERG, Log::Category::Default, problem);
        return Cli::ExitConfig;
    }
    if (console) console->setLevel(*level);
    if (dumpConsole) dumpConsole->setLevel(*level);
    // Before anything is opened: a value the daemon cannot work with stops
    // it with a status its unit does not restart on.
    if (action == START || action == START_K || action == DUMP || action == CLEAR_SUBMIT) {
        try {
            PolicydSettings::checkAccount();
        } catch (const ConfigError& e) {
            QV_LOG_NOPOS(Log::EMERG, Log::Category::Default, "Configuration error in '%s': %s",
                         options.configPath.c_str(), e.what());
            return Cli::ExitOsErr;
        }
        try {
            // Root takes the sockets, the database and the account to run as
            // from the file: whoever can change it or its directory would
            // choose them, as for the agent's configuration.
            if (action != DUMP && geteuid() == 0) {
                const size_t slash = options.configPath.find_last_of('/');
                const std::string dir =
                    slash == std::string::npos ? "." : options.configPath.substr(0, slash ? slash : 1);
                for (const std::string& path : {options.configPath, dir})
                    if (const std::string why = ConfigCheck::rootOnlyProblem(path); !why.empty())
                        throw ConfigError("configuration file", path, why);
            }
            if (action != DUMP) PolicydSettings::checkSubmitMap();
            // The unit's clean-up needs no database: one misconfigured or
            // away must not keep the table.
            if (action != CLEAR_SUBMIT) PolicydSettings::check(action == START || action == START_K);
        } catch (const ConfigError& e) {
            QV_LOG_NOPOS(Log::EMERG, Log::Category::Default, "Configuration error in '%s': %s",
                         options.configPath.c_str(), e.what());
            return Cli::ExitConfig;
        }
    }

    const int result = serve(action, *level, options, console);
    console.reset();
    dumpConsole.reset();
    // Daemon::cleanup closes the standard descriptors.
    fflush(stdout);
    fflush(stderr);
    Daemon::cleanup();
    return result;
}

}  // namespace PolicydMain
