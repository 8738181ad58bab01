#pragma once

#include "ToolOutput.h"
#include "Util/Json.h"
#include "Util/UniqueFd.h"
#include "resources/Resource.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace qvbackup {
class Process;
}

namespace Resources {

// MySQL databases as the source of a backup or the goal of a restore. A
// backup dumps each configured database with mysqldump into "<name>.sql" in
// a private scratch directory and hands those names to the channel; a
// restore feeds each restored "<name>.sql" to mysql, into the entry's
// "target-database". One tool at a time, in configuration order, as the
// tool account; the first failure ends the processing.
//
// Credentials reach the tools only through an option file (0600, the tool
// account's) that exists while its tool runs; every value in it is quoted and
// escaped. Values that could break a line of that file or a word of the
// command line are refused at construction.
//
// process() reports once through its callback: ok true with the file names,
// or ok false with the reason in getError(), from the loop after a tool has
// ended, timed out, or a later step threw (the guard's text becomes the
// reason). Later events of the same run are logged at DEBUG and dropped. A
// first step that throws leaves process() instead and reports nothing.
// Loop thread (workerLoop) only.
class MySQLDump : public Resource {
public:
    // Throws "Config is missing 'databases' or 'databases' is not an array",
    // "Entry N of databases is invalid: ..." (a missing "database",
    // "password" or "user", for a restore "target-database", a database name that is not one plain file
    // name, a string member holding CR, LF or NUL, a target database
    // starting with "-"), or the account lookup's error. toolUser is the
    // account the tools run as.
    MySQLDump(const json& config, unsigned long jobId, std::string statusName, directions direction,
              const std::string& toolUser = "quelvane");
    ~MySQLDump() override;

    // A new scratch directory (0700, the tool account's) for every call;
    // throws when it cannot be made or given away.
    const std::string& getBasePath() override;
    // Needs getBasePath() first. Throws "Invalid direction selected", or what
    // the first step throws.
    void process(ProcessCb cb) override;
    // Removes the scratch directory; a failed removal throws the file
    // system's error.
    void cleanup() override;
    // Always empty: a restore takes the whole archive.
    const std::list<std::string>& getPaths() override;

    double runTimeout = 14400;
    double checkTimeout = 30;
    // The import client; tests point it elsewhere.
    std::string importProgram = "mysql";

    // Tests only: sets whether the client is known to accept --sandbox
    // (false: it is checked again).
    static void setSandboxAccepted(bool accepted);

private:
    // Runs then(true) once the import client is known to accept --sandbox,
    // which refuses a dump's client commands (\!, system, source, tee);
    // else sets the error and runs then(false).
    void checkSandbox(const std::function<void(bool)>& then);
    void startNextDump();
    void startNextImport();
    // One database: its files made as the tool account, then its tool run.
    void startStep(bool dump);
    void exec(const char* program, const std::vector<std::string>& args, bool dump);
    void exited(const char* tool, int exitCode, int signal, bool dump);
    void removeOptionFile();
    // The one report of the current process() call.
    void finish(bool ok);

    json databases;
    std::string tempDir;
    // Held while tempDir exists: a starting worker leaves it alone.
    UniqueFd tempDirLock;
    ToolOutput stderrOutput;
    uint64_t nextIndex = 0;
    std::unique_ptr<qvbackup::Process> mysqlProcess;
    // The previous run's process: its exit callback starts the next run, and
    // a callback must not destroy its own process.
    std::unique_ptr<qvbackup::Process> finishedProcess;
    std::unique_ptr<qvbackup::Process> checkProcess;
    UniqueFd sqlFd;
    std::list<std::string> dumpFiles;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string iniPath;
    bool reported = false;
};

}  // namespace Resources
