/*
 * Dumps the MySQL databases of a request into a scratch directory, or feeds the dumps found there
 * to the mysql client. getBasePath() has to come first, since process() works in the directory it
 * makes. The databases then run one after another: startStep() opens the files and hands over to
 * exec(), and the tool's exit callback, exited(), goes back to startStep() until nextIndex has
 * passed the last entry. An import first waits for checkSandbox(). The tools' outcomes end in
 * finish(), which lets one report through to processCb; error has to be set before a failed one.
 */
#include "resources/MySQLDump.h"

#include "QvcpExceptionGuard.h"
#include "RequestHelpers.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/Util.h"
#include "Worker.h"
#include "common/process/ProcessCallback.h"
#include "common/process/UserSwitchLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace {

// Handed out by reference from getPaths() and finish(), so it has to outlive the objects that do
// so.
const std::list<std::string> noPaths;

// Set once an import client was seen to accept --sandbox.
bool sandboxAccepted = false;

const char* const noSandboxText =
    "The mysql client does not accept --sandbox, which keeps a dump's client commands from running: "
    "import refused";

// The client lists its options' values after --help: an accepted --sandbox
// shows up as "sandbox  TRUE"; an unknown one ends the client or is left out.
bool listsSandboxOn(const std::string& help) {
    for (const std::string& line : StringUtil::split(help, "\n")) {
        auto words = StringUtil::split<std::vector<std::string>>(line, " \t");
        // A run of blanks may leave empty words behind. With those erased, "sandbox    TRUE" is
        // exactly two words, while "sandbox FALSE" or a line with further text does not match.
        std::erase(words, std::string());
        if (words.size() == 2 && words[0] == "sandbox" && words[1] == "TRUE") return true;
    }
    return false;
}

// The database name names its files in the scratch directory and is the
// last word of mysqldump's command line: one plain file name, no option.
bool isPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name[0] == '-') return false;
    // The bytes are compared as unsigned: as signed char, the UTF-8 bytes of a name such as "köln"
    // would be negative, count as below ' ' and get the name refused.
    for (unsigned char c : name)
        if (c == '/' || c < ' ' || c == 0x7f) return false;
    return true;
}

// Every value is quoted: unquoted, '#' starts a comment and '\' an escape.
std::string optionLine(const char* key, const std::string& value) {
    return std::string(key) + "=\"" + StringUtil::quoteEscape(value) + "\"\n";
}

// Call it after requireJsonPointers() has found "/database", because operator[] on a const json
// does not check that the key exists. Members that are no strings are passed over here; get_ref()
// in startStep() throws the type error for those it reads.
void checkEntry(const json& entry, size_t number) {
    auto invalid = [number](const std::string& why) {
        return std::runtime_error(
            StringUtil::sprintf("Entry %zu of databases is invalid: %s", number, why.c_str()));
    };
    const json& database = entry["database"];
    if (database.is_string() && !isPlainFileName(database.get_ref<const std::string&>()))
        throw invalid("'database' is not a plain name");
    // These values become single lines of the option file, and a line break inside one would start
    // another option.
    for (const char* key : {"user", "password", "host", "target-database"}) {
        if (!entry.contains(key) || !entry[key].is_string()) continue;
        if (StringUtil::hasNulOrLineBreak(entry[key].get_ref<const std::string&>()))
            throw invalid(StringUtil::sprintf("'%s' holds CR, LF or NUL", key));
    }
    // mysql takes it as its database argument.
    if (entry.contains("target-database") && entry["target-database"].is_string() &&
        StringUtil::startsWith(entry["target-database"].get_ref<const std::string&>(), "-"))
        throw invalid("'target-database' starts with '-'");
}

}  // namespace

namespace Resources {

MySQLDump::MySQLDump(const json& config, unsigned long jobId, std::string statusName, directions direction,
                     const std::string& toolUser)
    : Resource(jobId, std::move(statusName), direction) {
    if (!config.is_object() || !config.contains("databases") || !config["databases"].is_array())
        throw std::runtime_error("Config is missing 'databases' or 'databases' is not an array");
    // Counted from 1 for the messages: a bad first entry is reported as "Entry 1 of databases".
    size_t number = 0;
    for (const json& entry : config["databases"]) {
        ++number;
        try {
            std::list<json::json_pointer> required = {json::json_pointer("/database"),
                                                      json::json_pointer("/password"),
                                                      json::json_pointer("/user")};
            // The import has no other place to go.
            if (direction == restore) required.emplace_back("/target-database");
            requireJsonPointers(entry, required);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(
                StringUtil::sprintf("Entry %zu of databases is invalid: %s", number, e.what()));
        }
        checkEntry(entry, number);
    }
    // Taken over after the loop, so startStep() works on entries that have all passed the checks.
    databases = config["databases"];
    // The scratch directory is given to this user, and the dump and import tools with their files
    // are opened under it.
    std::tie(uid, gid) = Util::getpwnam(toolUser);
}

MySQLDump::~MySQLDump() {
    // A tool that still runs is killed first.
    checkProcess.reset();
    mysqlProcess.reset();
    finishedProcess.reset();
    removeOptionFile();
    sqlFd.reset();
    if (!tempDir.empty()) {
        // The error_code form is needed here, as an exception leaving a destructor would end the
        // process.
        std::error_code ec;
        std::filesystem::remove_all(tempDir, ec);
        if (ec)
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "[%lu] Failed to remove temporary backup dir '%s': %s", jobId, tempDir.c_str(),
                         ec.message().c_str());
    }
}

// This is no plain getter: each call makes a new directory and replaces tempDir, so call it once
// per job and keep the result.
const std::string& MySQLDump::getBasePath() {
    UniqueFd hold;
    std::string dir = makeTempBackupDir(hold);
    if (fchown(hold.get(), uid, gid) == -1)
        throw std::runtime_error(StringUtil::sprintf("Failed to chown temporary backup dir '%s': %s",
                                                     dir.c_str(), strerror(errno)));
    // Both members are set after fchown() succeeded, so a non-empty tempDir names a directory the
    // tool's user can write to.
    tempDir = dir;
    tempDirLock = std::move(hold);
    return tempDir;
}

// Empty in both directions; the names of the dump files reach the caller through the callback of
// process().
const std::list<std::string>& MySQLDump::getPaths() {
    return noPaths;
}

void MySQLDump::cleanup() {
    // This form throws on failure. tempDir then keeps its value, and the destructor tries the
    // removal again.
    if (!tempDir.empty()) std::filesystem::remove_all(tempDir);
    tempDir.clear();
    tempDirLock.reset();
}

void MySQLDump::process(ProcessCb cb) {
    processCb = std::move(cb);
    reported = false;
    if (direction == backup) {
        QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Starting MySQLdump");
        startNextDump();
    } else if (direction == restore) {
        QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Starting MySQL import");
        // With the client already accepted, the first import starts inside this call and its
        // exceptions reach the caller of process(). Otherwise it starts later, from the check's
        // exit callback.
        checkSandbox([this](bool ok) {
            if (ok)
                startNextImport();
            else
                finish(false);
        });
    } else {
        throw std::runtime_error("Invalid direction selected");
    }
}

// The flag is shared by all objects in the process: true lets the next restore skip the check,
// false makes it run again.
void MySQLDump::setSandboxAccepted(bool accepted) {
    sandboxAccepted = accepted;
}

// Asks the import client for its help text with --sandbox switched on and passes the verdict to
// then. An acceptance is remembered for later restores; a refusal is not, so the next restore asks
// again.
void MySQLDump::checkSandbox(const std::function<void(bool)>& then) {
    if (sandboxAccepted) {
        then(true);
        return;
    }
    auto failed = [this](const std::string& text) {
        error = text;
        finish(false);
    };
    auto refuse = [this, then](const std::string& why) {
        error = std::string(noSandboxText) + " (" + why + ")";
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", jobId, error.c_str());
        then(false);
    };
    checkProcess = std::make_unique<qvbackup::Process>(*workerLoop);
    qvbackup::Process* process = checkProcess.get();
    process->setTimeoutCallback(
        guardJobCallback(jobId, statusName, failed, [refuse] { refuse("the check timed out"); }));
    process->setExitCallback(
        guardJobCallback(jobId, statusName, failed, [this, then, refuse, process](int exitCode, int signal) {
            // A timeout has already refused the import; the exit that follows must not call then a
            // second time.
            if (reported) return;
            if (exitCode != 0) {
                std::string stderrText = process->stderrData().substr(0, 512);
                // A code above 0 is the client's own status, as in "status 2: ..." with up to 512
                // bytes of its stderr; a negative one means that a signal ended it.
                refuse(exitCode > 0 ? StringUtil::sprintf("status %d: %s", exitCode, stderrText.c_str())
                                    : StringUtil::sprintf("signal %d", signal));
                return;
            }
            if (!listsSandboxOn(process->stdoutData())) return refuse("not among its options");
            sandboxAccepted = true;
            // This runs inside a callback of checkProcess, which is therefore left in place until
            // the destructor.
            then(true);
        }));
    process->setParentDeathSignal(SIGKILL);
    // --no-defaults has to be the first argument. It keeps option files out, so the answer depends
    // on the client alone.
    process->exec(importProgram, {"--no-defaults", "--sandbox", "--help"}, checkTimeout, {"LC_ALL=C"},
                  StringUtil::sprintf("mysqldump %lu", jobId));
    process->startWatchers();
}

void MySQLDump::finish(bool ok) {
    if (reported) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] mysql: later report dropped (ok: %d)", jobId,
                     ok ? 1 : 0);
        return;
    }
    // Set before the callback runs, so that a report made from inside it, or after an exception of
    // it, is dropped as a second one.
    reported = true;
    // A failure passes the empty list, although dumpFiles may already name dumps that were begun.
    processCb(ok, ok ? dumpFiles : noPaths);
}

// May be called repeatedly: clearing iniPath turns the calls from exited(), the error path and the
// destructor into no-ops once the file is gone.
void MySQLDump::removeOptionFile() {
    if (iniPath.empty()) return;
    unlink(iniPath.c_str());
    iniPath.clear();
}

void MySQLDump::startNextDump() {
    startStep(true);
}

void MySQLDump::startNextImport() {
    startStep(false);
}

// Handles the database at nextIndex, which exec() advances. With two entries the steps run at 0
// and 1, and the third call finds 2 >= 2 and reports success. An empty list succeeds at once with
// no files.
void MySQLDump::startStep(bool dump) {
    if (nextIndex >= databases.size()) {
        finish(true);
        return;
    }
    const json& entry = databases.at(nextIndex);
    const std::string database = entry.at("database").get_ref<const std::string&>();
    const std::string target =
        dump ? std::string() : entry.at("target-database").get_ref<const std::string&>();
    const std::string& user = entry.at("user").get_ref<const std::string&>();
    const std::string& password = entry.at("password").get_ref<const std::string&>();
    const std::string host =
        entry.contains("host") ? entry["host"].get_ref<const std::string&>() : "localhost";
    const bool createDb = dump && entry.contains("create-db") && entry["create-db"].get<bool>();

    QV_LOG_NOPOS(Log::INFO, Log::Category::Default, dump ? "Dumping database %s" : "Importing database %s",
                 database.c_str());
    const std::string dir = tempDir.ends_with('/') ? tempDir : tempDir + "/";
    const std::string fileName = database + ".sql";
    const std::string sqlPath = dir + fileName;
    // Database "shop" gives shop.sql with shop-dump.ini or shop-import.ini beside it.
    const std::string optionPath = dir + database + (dump ? "-dump.ini" : "-import.ini");
    std::string optionText = dump ? "[mysqldump]\n" : "[client]\n";
    optionText += optionLine("user", user) + optionLine("password", password) + optionLine("host", host);
    if (!dump) optionText += optionLine("database", target);

    try {
        {
            // The files are opened as the tool's user, since the tool runs as that user and has to
            // read its option file.
            UserSwitchLock lock(uid, gid);
            lock.lock();
            errno = 0;
            std::string failure;
            if (dump) {
                // O_EXCL refuses a name that exists, also as a symbolic link. A database listed
                // twice therefore fails at its second dump, as the first one's .sql file is still
                // there.
                sqlFd = UniqueFd(open(sqlPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
                if (!sqlFd.valid()) failure = strerror(errno);
            } else {
                // Whoever can write to the storage chose what was restored.
                sqlFd = openRegularFile(sqlPath, failure);
            }
            if (!sqlFd.valid())
                throw std::runtime_error(StringUtil::sprintf("Failed to create sql-dump file (%s): %s",
                                                             sqlPath.c_str(), failure.c_str()));
            // Created with mode 0600 before the password is written, so no other ordinary user can
            // read it at any moment.
            int fd = open(optionPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd == -1)
                throw std::runtime_error(StringUtil::sprintf("Failed to create ini-file for dump (%s): %s",
                                                             optionPath.c_str(), strerror(errno)));
            // From here on the catch block below knows the file and removes it.
            iniPath = optionPath;
            UniqueFd ini(fd);
            lock.unlock();
            dumpFiles.push_back(fileName);
            ssize_t written = write(ini.get(), optionText.data(), optionText.size());
            if (written == -1)
                throw std::runtime_error(StringUtil::sprintf("Failed to write to ini-file for dump (%s): %s",
                                                             iniPath.c_str(), strerror(errno)));
            // A short write counts as a failure: a file cut off early could lack the password or
            // the host.
            if (static_cast<size_t>(written) != optionText.size())
                throw std::runtime_error(
                    StringUtil::sprintf("Failed to write all data to ini-file (%s)", iniPath.c_str()));
        }

        // The MySQL tools take this option in first place only. It also keeps the password off the
        // command line, where process listings would show it.
        std::vector<std::string> args = {"--defaults-extra-file=" + iniPath};
        if (dump) {
            // The path is resolved in the child, so exec() has to pass this descriptor on under
            // the same number: 7 here means /proc/self/fd/7 there.
            args.push_back("--result-file=/proc/self/fd/" + std::to_string(sqlFd.get()));
            if (!createDb) args.push_back("--no_create_db");
            args.push_back(database);
        } else {
            // A restored dump is the storage owner's text: its client
            // commands (\!, system, source, tee) are refused.
            args.push_back("--sandbox");
            // The import goes where the option file says, also for a dump
            // that names its own database.
            args.push_back(target);
        }
        exec(dump ? "mysqldump" : importProgram.c_str(), args, dump);
    } catch (...) {
        // The password stays on disk no longer than its tool runs.
        removeOptionFile();
        throw;
    }
}

void MySQLDump::exec(const char* program, const std::vector<std::string>& args, bool dump) {
    // Called from the previous run's exit callback: that process lives on
    // until the next run, the one before it goes now.
    finishedProcess = std::move(mysqlProcess);
    mysqlProcess = std::make_unique<qvbackup::Process>(*workerLoop);
    // Emptied for each run, so that an error text quotes the failing tool and not the one before.
    stderrOutput.clear();
    ToolOutput::collectStderr(*mysqlProcess, stderrOutput);
    // An import prints what the dump's statements select.
    ToolOutput::collectStdout(*mysqlProcess, nullptr);
    auto failed = [this](const std::string& text) {
        error = text;
        finish(false);
    };
    const char* tool = dump ? "mysqldump" : "mysql";
    mysqlProcess->setExitCallback(guardJobCallback(
        jobId, statusName, failed, [this, tool, dump](int code, int sig) { exited(tool, code, sig, dump); }));
    mysqlProcess->setTimeoutCallback(guardJobCallback(jobId, statusName, failed, [this] {
        error = "Process timed out";
        finish(false);
    }));
    // Read before release() below, which empties sqlFd; the number is still needed for the call
    // that starts the tool.
    int fd = sqlFd.get();
    // The process owns the import's input from here on and closes it.
    if (!dump) mysqlProcess->setStdinFd(sqlFd.release());

    UserSwitchLock lock(uid, gid);
    lock.lock();
    errno = 0;
    // The tool inherits this working directory.
    if (chdir(tempDir.c_str()) == -1)
        throw std::runtime_error(StringUtil::sprintf("Failed to change to dumpdirectory (%s): %s",
                                                     tempDir.c_str(), strerror(errno)));
    // Advanced before the tool starts, so that its exit callback finds the next entry.
    ++nextIndex;
    // The tool is killed when the worker dies, so it does not run on without a job.
    mysqlProcess->setParentDeathSignal(SIGKILL);
    mysqlProcess->exec(program, args, runTimeout, {"LC_ALL=C"}, StringUtil::sprintf("mysqldump %lu", jobId),
                       {fd});
    mysqlProcess->startWatchers();
    lock.unlock();
}

void MySQLDump::exited(const char* tool, int exitCode, int signal, bool dump) {
    // Done on each outcome and before the next step, which opens its own files. After an import
    // sqlFd is already empty, as the process took the descriptor.
    removeOptionFile();
    sqlFd.reset();
    if (exitCode == 0) {
        // A timeout may have been reported before this exit. Going on would start the next
        // database for a job that has ended; finish() just logs the late report.
        if (reported) {
            finish(false);
            return;
        }
        startStep(dump);
        return;
    }
    std::string text = exitCode > 0
                           ? StringUtil::sprintf("%s process returned with status code %d (jobId: %lu)", tool,
                                                 exitCode, jobId)
                           : StringUtil::sprintf("%s process received signal %d and exited (jobId: %lu)",
                                                 tool, signal, jobId);
    const std::string stderrText = stderrOutput.text();
    if (!stderrText.empty()) text += "\n" + stderrText;
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default, text);
    // The first reason stays: after "Process timed out", the signal that ends the tool must not
    // replace the text that getError() hands out.
    if (!reported) error = text;
    finish(false);
}

}  // namespace Resources
